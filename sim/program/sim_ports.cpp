#include "sim/program/sim_ports.h"

#include <unistd.h>

#include <iostream>
#include <thread>

#include "sim/program/gadget_ports.h"

namespace orva::sim {

CSimPorts::CSimPorts(std::string name, CUsbGadget* gadget)
    : name_(std::move(name)),
      gadget_(gadget),
      system_(CreateMidiSystem("t9sim-" + std::to_string(getpid()), MidiSystemOpen::kOnFirstUse)) {}

std::unique_ptr<IMidiVirtualPorts> CSimPorts::OpenPorts(std::string* error) {
  MidiInputCallback onReceive = [this](const std::uint8_t* d, std::size_t n, bool) {
    runner_->OnHostMessage(d, n);
  };
  if (gadget_ != nullptr) return OpenGadgetPorts(*gadget_, std::move(onReceive), error);
  return system_->OpenVirtualPorts(name_, std::move(onReceive), error);
}

bool CSimPorts::Send(const std::uint8_t* data, std::size_t length) {
  std::lock_guard lock(mutex_);
  return ports_ && ports_->Send(data, length);
}

void CSimPorts::SetPresent(bool present) {
  // The old ports close after the lock is let go: closing waits for a delivery in progress, and
  // that delivery may be answering through Send, which takes the lock.
  std::unique_ptr<IMidiVirtualPorts> old;
  std::lock_guard lock(mutex_);
  if (!present) {
    old = std::move(ports_);
    if (old) totals_ += old->Counters();
    std::cerr << "orva-t9-sim: restarting: ports gone\n";
    return;
  }
  std::string error;
  ports_ = OpenPorts(&error);
  std::cerr << (ports_ ? "orva-t9-sim: ports back\n"
                       : "orva-t9-sim: ports could not come back: " + error + "\n");
}

SimTransport CSimPorts::Transport() {
  SimTransport transport;
  transport.send = [this](const std::uint8_t* d, std::size_t n) { return Send(d, n); };
  transport.setPresent = [this](bool present) { SetPresent(present); };
  return transport;
}

bool CSimPorts::Open(CSimRunner& runner, std::string* error) {
  runner_ = &runner;
  auto first = OpenPorts(error);
  if (!first) return false;
  std::lock_guard lock(mutex_);
  ports_ = std::move(first);
  return true;
}

std::string CSimPorts::SystemName() const {
  std::lock_guard lock(mutex_);
  return ports_ ? ports_->SystemName() : std::string();
}

std::optional<MidiLinkCounters> CSimPorts::Close(std::chrono::seconds timeout) {
  // libjack's client close can hang when the server is overloaded; the report must not wait on it
  // for ever.
  auto closed = closed_.get_future();
  std::thread closer([this] {
    std::lock_guard lock(mutex_);
    if (ports_) totals_ += ports_->Counters();
    ports_.reset();
    closed_.set_value();
  });
  if (closed.wait_for(timeout) != std::future_status::ready) {
    closer.detach();
    return std::nullopt;
  }
  closer.join();
  // The closer is done: the totals are final.
  std::lock_guard lock(mutex_);
  return totals_;
}

}  // namespace orva::sim
