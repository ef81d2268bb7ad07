#include "midi/loopback/loopback.h"

#include <algorithm>

namespace orva {

class CLoopbackMidiSystem::InConnection : public IMidiInConnection {
 public:
  InConnection(std::shared_ptr<CLoopbackMidiSystem> system, std::shared_ptr<Port> port, std::uint64_t owner)
      : system_(std::move(system)), port_(std::move(port)), owner_(owner) {}
  ~InConnection() override {
    std::lock_guard lock(system_->mutex_);
    if (port_->callbackOwner == owner_) {
      port_->hostCallback = nullptr;
      port_->callbackOwner = 0;
    }
    --system_->openCount_;
  }

 private:
  std::shared_ptr<CLoopbackMidiSystem> system_;
  std::shared_ptr<Port> port_;
  std::uint64_t owner_;
};

class CLoopbackMidiSystem::OutConnection : public IMidiOutConnection {
 public:
  OutConnection(std::shared_ptr<CLoopbackMidiSystem> system, std::shared_ptr<Port> port,
                std::uint64_t generation)
      : system_(std::move(system)), port_(std::move(port)), generation_(generation) {}
  ~OutConnection() override {
    std::lock_guard lock(system_->mutex_);
    --system_->openCount_;
  }
  bool Send(const std::uint8_t* data, std::size_t length) override {
    MidiReceiveCallback receiver;
    {
      std::lock_guard lock(system_->mutex_);
      if (!port_->plugged || port_->generation != generation_) return false;
      receiver = port_->deviceReceiver;
    }
    if (receiver) receiver(data, length);
    return true;
  }

 private:
  std::shared_ptr<CLoopbackMidiSystem> system_;
  std::shared_ptr<Port> port_;
  std::uint64_t generation_;
};

CLoopbackMidiSystem::CLoopbackMidiSystem(std::size_t maxSysExBytes) : maxSysExBytes_(maxSysExBytes) {}

CLoopbackMidiSystem::~CLoopbackMidiSystem() {
  {
    std::lock_guard lock(delayMutex_);
    stopping_ = true;
  }
  delayCv_.notify_all();
  if (delayThread_.joinable()) delayThread_.join();
}

std::shared_ptr<CLoopbackDevice> CLoopbackMidiSystem::AddDevice(const std::string& hostInName,
                                                                const std::string& hostOutName) {
  AddPassivePorts(hostInName, hostOutName);
  return std::shared_ptr<CLoopbackDevice>(new CLoopbackDevice(this, hostInName, hostOutName));
}

void CLoopbackMidiSystem::AddPassivePorts(const std::string& hostInName, const std::string& hostOutName) {
  std::lock_guard lock(mutex_);
  auto in = std::make_shared<Port>();
  in->name = hostInName;
  in->generation = nextGeneration_++;
  inputs_.push_back(in);
  auto out = std::make_shared<Port>();
  out->name = hostOutName;
  out->generation = nextGeneration_++;
  outputs_.push_back(out);
}

std::vector<std::string> CLoopbackMidiSystem::Names(const std::vector<std::shared_ptr<Port>>& ports) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& p : ports) {
    if (p->plugged) names.push_back(p->name);
  }
  return names;
}

std::vector<std::string> CLoopbackMidiSystem::InputPortNames() { return Names(inputs_); }
std::vector<std::string> CLoopbackMidiSystem::OutputPortNames() { return Names(outputs_); }

std::shared_ptr<CLoopbackMidiSystem::Port> CLoopbackMidiSystem::FindIn(const std::string& name) {
  for (auto& p : inputs_) {
    if (p->name == name) return p;
  }
  return nullptr;
}

std::shared_ptr<CLoopbackMidiSystem::Port> CLoopbackMidiSystem::FindOut(const std::string& name) {
  for (auto& p : outputs_) {
    if (p->name == name) return p;
  }
  return nullptr;
}

std::unique_ptr<IMidiInConnection> CLoopbackMidiSystem::OpenInput(std::size_t index, const std::string& name,
                                                                  MidiInputCallback callback) {
  std::lock_guard lock(mutex_);
  const auto names = Names(inputs_);
  if (index >= names.size() || names[index] != name) return nullptr;
  auto port = FindIn(name);
  port->hostCallback = std::move(callback);
  port->callbackOwner = nextOwner_++;
  ++openCount_;
  return std::make_unique<InConnection>(shared_from_this(), port, port->callbackOwner);
}

std::unique_ptr<IMidiOutConnection> CLoopbackMidiSystem::OpenOutput(std::size_t index,
                                                                    const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto names = Names(outputs_);
  if (index >= names.size() || names[index] != name) return nullptr;
  auto port = FindOut(name);
  ++openCount_;
  return std::make_unique<OutConnection>(shared_from_this(), port, port->generation);
}

int CLoopbackMidiSystem::OpenCountForTests() const {
  std::lock_guard lock(mutex_);
  return openCount_;
}

void CLoopbackMidiSystem::Deliver(std::shared_ptr<Port> port, std::uint64_t generation,
                                  std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!port->plugged || port->generation != generation || !port->hostCallback) return;
  port->hostCallback(bytes.data(), bytes.size(), false);
}

void CLoopbackMidiSystem::DelayLoop() {
  std::unique_lock lock(delayMutex_);
  while (!stopping_) {
    if (delayed_.empty()) {
      delayCv_.wait(lock);
      continue;
    }
    auto next = std::min_element(delayed_.begin(), delayed_.end(),
                                 [](const Delayed& a, const Delayed& b) { return a.due < b.due; });
    if (std::chrono::steady_clock::now() < next->due) {
      delayCv_.wait_until(lock, next->due);
      continue;
    }
    Delayed d = std::move(*next);
    delayed_.erase(next);
    lock.unlock();
    Deliver(d.port, d.generation, std::move(d.bytes));
    lock.lock();
  }
}

// --- device side ---------------------------------------------------------------------------------

void CLoopbackDevice::SetReceiver(MidiReceiveCallback receiver) {
  std::lock_guard lock(system_->mutex_);
  system_->FindOut(outName_)->deviceReceiver = std::move(receiver);
}

bool CLoopbackDevice::SendToHost(const std::uint8_t* data, std::size_t length) {
  std::shared_ptr<CLoopbackMidiSystem::Port> port;
  std::uint64_t generation = 0;
  int delayMs = 0;
  {
    std::lock_guard lock(system_->mutex_);
    port = system_->FindIn(inName_);
    if (!port->plugged || !port->hostCallback) return false;
    if (port->dropNext > 0) {
      --port->dropNext;
      return true;  // lost on the way
    }
    generation = port->generation;
    delayMs = port->delayMs;
    if (delayMs == 0) {
      port->hostCallback(data, length, false);
      return true;
    }
  }
  {
    std::lock_guard lock(system_->delayMutex_);
    if (!system_->delayThread_.joinable())
      system_->delayThread_ = std::thread([s = system_] { s->DelayLoop(); });
    system_->delayed_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), port,
                                 generation, std::vector<std::uint8_t>(data, data + length)});
  }
  system_->delayCv_.notify_all();
  return true;
}

bool CLoopbackDevice::SendBatchToHost(const std::vector<std::vector<std::uint8_t>>& messages) {
  {
    std::lock_guard lock(system_->mutex_);
    auto port = system_->FindIn(inName_);
    if (!port->plugged || !port->hostCallback) return false;
    if (port->delayMs == 0 && port->dropNext == 0) {
      for (std::size_t i = 0; i < messages.size(); ++i) {
        port->hostCallback(messages[i].data(), messages[i].size(), i + 1 < messages.size());
      }
      return true;
    }
  }
  bool sent = true;
  for (const auto& m : messages) sent = SendToHost(m.data(), m.size()) && sent;
  return sent;
}

void CLoopbackDevice::Unplug() {
  std::lock_guard lock(system_->mutex_);
  for (auto* p : {system_->FindIn(inName_).get(), system_->FindOut(outName_).get()}) {
    p->plugged = false;
    p->hostCallback = nullptr;
    p->callbackOwner = 0;
  }
}

void CLoopbackDevice::Plug() {
  std::lock_guard lock(system_->mutex_);
  // A port that comes back is listed last, so host indices move as they do on a real host.
  auto replug = [&](std::vector<std::shared_ptr<CLoopbackMidiSystem::Port>>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p->name == name; });
    auto port = *it;
    if (port->plugged) return;
    list.erase(it);
    port->plugged = true;
    port->generation = system_->nextGeneration_++;
    list.push_back(port);
  };
  replug(system_->inputs_, inName_);
  replug(system_->outputs_, outName_);
}

bool CLoopbackDevice::Plugged() const {
  std::lock_guard lock(system_->mutex_);
  return system_->FindIn(inName_)->plugged;
}

void CLoopbackDevice::DropNextToHost(int count) {
  std::lock_guard lock(system_->mutex_);
  system_->FindIn(inName_)->dropNext = count;
}

void CLoopbackDevice::SetDelayToHostMs(int ms) {
  std::lock_guard lock(system_->mutex_);
  system_->FindIn(inName_)->delayMs = ms;
}

}  // namespace orva
