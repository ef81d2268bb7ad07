// The simulated device's virtual ports on the host's MIDI system: opened as the device starts,
// closed and opened again for each restart, and what every pair of them carried, summed.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "midi/midi_system.h"
#include "sim/program/usb_gadget.h"
#include "sim/sim_runner.h"

namespace orva::sim {

class CSimPorts {
 public:
  // The ports are the virtual ports of the host's MIDI system, or gadget's when given.
  explicit CSimPorts(std::string name, CUsbGadget* gadget = nullptr);

  // How the runner reaches the host: sends through the ports of the moment; a restart takes the
  // ports away and brings them back.
  SimTransport Transport();
  // Opens the first ports; the host's messages go to runner from then on.
  bool Open(CSimRunner& runner, std::string* error);
  std::string SystemName() const;
  // Closes the ports within timeout: what all the ports carried, or nothing when the MIDI system
  // did not let them close in time (a thread of its own then still holds them, and the process
  // must end without waiting for it).
  std::optional<MidiLinkCounters> Close(std::chrono::seconds timeout);

 private:
  std::unique_ptr<IMidiVirtualPorts> OpenPorts(std::string* error);
  bool Send(const std::uint8_t* data, std::size_t length);
  void SetPresent(bool present);

  const std::string name_;
  CUsbGadget* const gadget_;
  // Only the device's virtual ports go to the MIDI server: the system lists no ports for us.
  const std::shared_ptr<IMidiSystem> system_;
  CSimRunner* runner_ = nullptr;
  mutable std::mutex mutex_;
  std::unique_ptr<IMidiVirtualPorts> ports_;  // under mutex_
  MidiLinkCounters totals_;                   // what earlier port pairs carried; under mutex_
  std::promise<void> closed_;
};

}  // namespace orva::sim
