/*
 * Carries MIDI messages in memory by calling the other end's callback directly on the sending
 * thread. Host connections and devices meet in shared Port records, which stay listed while
 * unplugged and are merely hidden from the host. An owner number tells an input connection whether
 * the port's callback is still its own, and a generation tells an output connection whether its
 * plug is still the current one. Opening a port or a virtual pair uses shared_from_this, so the
 * system must be owned by a shared_ptr.
 */
#include "midi/loopback/loopback.h"

#include <algorithm>

namespace orva {

// Keeps an input open until destroyed. A second OpenInput on the same port replaces the callback:
// if the first connection got owner 1 and the second 2, destroying the first finds 2 in the port
// and leaves the newer callback alone.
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
  bool Send(const std::uint8_t* data, std::size_t length) override {
    if (length > system_->maxSysExBytes_) return false;
    {
      std::lock_guard lock(system_->mutex_);
      // A replugged port has a new generation, so a connection from before the unplug keeps
      // failing until the host opens the port again.
      if (!port_->plugged || port_->generation != generation_) return false;
    }
    // Outside the system's lock: the device may answer at once, from this thread or another.
    std::lock_guard lock(port_->receiverMutex);
    // With no receiver set, as on a passive port, the message is discarded and still counts as
    // sent.
    if (port_->deviceReceiver) port_->deviceReceiver(data, length, false);
    return true;
  }

 private:
  std::shared_ptr<CLoopbackMidiSystem> system_;
  std::shared_ptr<Port> port_;
  std::uint64_t generation_;
};

class CLoopbackMidiSystem::VirtualPorts : public IMidiVirtualPorts {
 public:
  VirtualPorts(std::shared_ptr<CLoopbackMidiSystem> system, std::shared_ptr<CLoopbackDevice> device,
               std::string hostIn)
      : system_(std::move(system)), device_(std::move(device)), hostIn_(std::move(hostIn)) {}
  // Removing the receiver first waits for a running onReceive, so the pair must not be destroyed
  // from inside that callback. The name is released last: a pair of the same name is still refused
  // while the unplug notice runs.
  ~VirtualPorts() override {
    device_->SetReceiver(nullptr);
    device_->Unplug();
    std::lock_guard lock(system_->mutex_);
    system_->FindIn(hostIn_)->pairOpen = false;  // the name is free again
  }
  bool Send(const std::uint8_t* data, std::size_t length) override {
    return device_->SendToHost(data, length);
  }
  std::string SystemName() const override { return kSystemName; }

 private:
  std::shared_ptr<CLoopbackMidiSystem> system_;  // outlives the device's pointer to it
  std::shared_ptr<CLoopbackDevice> device_;
  std::string hostIn_;
};

CLoopbackMidiSystem::CLoopbackMidiSystem(std::size_t maxSysExBytes) : maxSysExBytes_(maxSysExBytes) {}

std::shared_ptr<CLoopbackDevice> CLoopbackMidiSystem::AddDevice(const std::string& hostInName,
                                                                const std::string& hostOutName) {
  AddPassivePorts(hostInName, hostOutName);
  // The device keeps a plain pointer to this system, which must therefore outlive it.
  return std::shared_ptr<CLoopbackDevice>(new CLoopbackDevice(this, hostInName, hostOutName));
}

void CLoopbackMidiSystem::AddPassivePorts(const std::string& hostInName, const std::string& hostOutName) {
  {
    std::lock_guard lock(mutex_);
    AddPortsLocked(hostInName, hostOutName);
  }
  NotifyChange();
}

void CLoopbackMidiSystem::AddPortsLocked(const std::string& hostInName, const std::string& hostOutName) {
  auto in = std::make_shared<Port>();
  in->name = hostInName;
  // Each port takes its own number, so the first pair gets generations 1 and 2.
  in->generation = nextGeneration_++;
  inputs_.push_back(in);
  auto out = std::make_shared<Port>();
  out->name = hostOutName;
  out->generation = nextGeneration_++;
  outputs_.push_back(out);
}

// The caller holds mutex_, and both names must already be listed, since the search result is used
// unchecked. A port that is already plugged keeps its place and generation, so its connections
// stay valid.
bool CLoopbackMidiSystem::PlugLocked(const std::string& hostInName, const std::string& hostOutName) {
  bool changed = false;
  // A port that comes back is listed last, so host indices move as they do on a real host.
  auto replug = [&](std::vector<std::shared_ptr<Port>>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p->name == name; });
    // This copy keeps the port alive while it is out of the list. With inputs A, B, C, replugging
    // A gives B, C, A.
    auto port = *it;
    if (port->plugged) return;
    list.erase(it);
    port->plugged = true;
    port->generation = nextGeneration_++;
    list.push_back(port);
    changed = true;
  };
  replug(inputs_, hostInName);
  replug(outputs_, hostOutName);
  return changed;
}

// Needs mutex_ held and both names listed. The host's callback is dropped, so a replugged input
// stays silent until it is opened again; the device's receiver is kept and works again after the
// next plug.
bool CLoopbackMidiSystem::UnplugLocked(const std::string& hostInName, const std::string& hostOutName) {
  bool changed = false;
  for (auto* p : {FindIn(hostInName).get(), FindOut(hostOutName).get()}) {
    changed = changed || p->plugged;
    p->plugged = false;
    p->hostCallback = nullptr;
    p->callbackOwner = 0;
  }
  return changed;
}

bool CLoopbackMidiSystem::SetChangeListener(std::function<void()> onChange) {
  std::lock_guard lock(listenerMutex_);  // waits for a notice that runs now
  listener_ = std::move(onChange);
  return true;
}

// Called without mutex_, because the listener may list ports and so takes mutex_ after
// listenerMutex_; the opposite order on another thread could deadlock. A listener that changed the
// ports would come back here and lock the same non-recursive mutex twice.
void CLoopbackMidiSystem::NotifyChange() {
  std::lock_guard lock(listenerMutex_);
  if (listener_) listener_();
}

std::vector<MidiPort> CLoopbackMidiSystem::Plugged(const std::vector<std::shared_ptr<Port>>& ports) {
  // The list comes in by reference, so it is first read under this lock.
  std::lock_guard lock(mutex_);
  std::vector<MidiPort> plugged;
  for (const auto& p : ports) {
    if (p->plugged) plugged.push_back(PortNamed(p->name));
  }
  return plugged;
}

std::vector<MidiPort> CLoopbackMidiSystem::InputPorts() { return Plugged(inputs_); }
std::vector<MidiPort> CLoopbackMidiSystem::OutputPorts() { return Plugged(outputs_); }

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

std::shared_ptr<CLoopbackMidiSystem::Port> CLoopbackMidiSystem::FindPlugged(
    const std::vector<std::shared_ptr<Port>>& list, const MidiPort& port) {
  if (port.system != kSystemName) return nullptr;
  for (const auto& p : list) {
    if (p->plugged && p->name == port.name) return p;
  }
  return nullptr;
}

std::unique_ptr<IMidiInConnection> CLoopbackMidiSystem::OpenInput(const MidiPort& wanted,
                                                                  MidiInputCallback callback) {
  std::lock_guard lock(mutex_);
  auto port = FindPlugged(inputs_, wanted);
  if (!port) return nullptr;
  port->hostCallback = std::move(callback);
  // Numbering starts at 1, which leaves 0 to mean that no connection owns the callback.
  port->callbackOwner = nextOwner_++;
  return std::make_unique<InConnection>(shared_from_this(), port, port->callbackOwner);
}

std::unique_ptr<IMidiOutConnection> CLoopbackMidiSystem::OpenOutput(const MidiPort& wanted) {
  std::lock_guard lock(mutex_);
  auto port = FindPlugged(outputs_, wanted);
  if (!port) return nullptr;
  return std::make_unique<OutConnection>(shared_from_this(), port, port->generation);
}

// For clientName "synth" the host sees input "synth:out" and output "synth:in". The first open
// creates both records; a later one finds them unplugged and reuses them.
std::unique_ptr<IMidiVirtualPorts> CLoopbackMidiSystem::OpenVirtualPorts(const std::string& clientName,
                                                                         MidiInputCallback onReceive,
                                                                         std::string* error) {
  const std::string hostIn = clientName + ":out";  // what the pair sends, the host receives
  const std::string hostOut = clientName + ":in";
  {
    std::lock_guard lock(mutex_);
    auto in = FindIn(hostIn);
    auto out = FindOut(hostOut);
    if (!in && !out) {
      // New ports stay away until the receiver is in place.
      AddPortsLocked(hostIn, hostOut);
      (void)UnplugLocked(hostIn, hostOut);
      in = FindIn(hostIn);
      out = FindOut(hostOut);
    }
    // Refuses when only one of the two names exists, when another pair holds them, or when they
    // are plugged, for instance as an ordinary device's ports.
    if (!in || !out || in->pairOpen || in->plugged || out->plugged) {
      *error = "the loopback's ports of \"" + clientName + "\" are in use";
      return nullptr;
    }
    // Reserves the name before the lock is released, as the ports are still unplugged and a second
    // open could otherwise slip in before Plug.
    in->pairOpen = true;
  }
  std::shared_ptr<CLoopbackDevice> device(new CLoopbackDevice(this, hostIn, hostOut));
  device->SetReceiver(std::move(onReceive));
  // Plugging sends the first notice of these ports. A listener that reacts by having the output
  // opened and used already finds the receiver set.
  device->Plug();
  return std::make_unique<VirtualPorts>(shared_from_this(), std::move(device), hostIn);
}

// --- device side ---------------------------------------------------------------------------------

void CLoopbackDevice::SetReceiver(MidiInputCallback receiver) {
  std::shared_ptr<CLoopbackMidiSystem::Port> port;
  {
    std::lock_guard lock(system_->mutex_);
    // Only the lookup needs the system's lock. It is released before receiverMutex is taken,
    // because a running receiver may answer through SendToHost, which takes the two in the
    // opposite order.
    port = system_->FindOut(outName_);
  }
  std::lock_guard lock(port->receiverMutex);  // waits for a call that runs now
  port->deviceReceiver = std::move(receiver);
}

bool CLoopbackDevice::SendToHost(const std::uint8_t* data, std::size_t length) {
  std::lock_guard lock(system_->mutex_);
  auto port = system_->FindIn(inName_);
  if (!port->plugged || !port->hostCallback) return false;
  // A message longer than the system carries never reaches the host, as on a real link.
  if (length > system_->maxSysExBytes_) return false;
  // Runs under mutex_, which is recursive, so the callback can list the ports from this same
  // thread.
  port->hostCallback(data, length, false);
  return true;
}

bool CLoopbackDevice::SendBatchToHost(const std::vector<std::vector<std::uint8_t>>& messages) {
  std::lock_guard lock(system_->mutex_);
  auto port = system_->FindIn(inName_);
  if (!port->plugged || !port->hostCallback) return false;
  // Trims messages that are too long off the end, so the last one delivered is the one that says
  // nothing follows. With a limit of 10 and sizes 3, 5, 20, last becomes 2: the 3 goes out with
  // more to follow, the 5 without, and the result is false.
  std::size_t last = messages.size();
  while (last > 0 && messages[last - 1].size() > system_->maxSysExBytes_) --last;
  for (std::size_t i = 0; i < last; ++i) {
    if (messages[i].size() > system_->maxSysExBytes_) continue;  // lost, as above
    port->hostCallback(messages[i].data(), messages[i].size(), i + 1 < last);
  }
  return last == messages.size();
}

void CLoopbackDevice::Unplug() {
  bool changed;
  {
    std::lock_guard lock(system_->mutex_);
    changed = system_->UnplugLocked(inName_, outName_);
  }
  // Unplugging a device that is already unplugged changes nothing and sends no notice.
  if (changed) system_->NotifyChange();
}

void CLoopbackDevice::Plug() {
  bool changed;
  {
    std::lock_guard lock(system_->mutex_);
    changed = system_->PlugLocked(inName_, outName_);
  }
  if (changed) system_->NotifyChange();
}

bool CLoopbackDevice::Plugged() const {
  std::lock_guard lock(system_->mutex_);
  // The input speaks for both ports, which are plugged and unplugged together under one lock.
  return system_->FindIn(inName_)->plugged;
}

}  // namespace orva
