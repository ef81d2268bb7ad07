// A simulated device plugged into an in-memory MIDI system, in this process: the tests, the
// benchmarks and the programs' built-in demo device use it.
#pragma once

#include <memory>
#include <string>

#include "midi/loopback/loopback.h"
#include "sim/device_model.h"
#include "sim/sim_runner.h"

namespace orva::sim {

class CInProcessDevice {
 public:
  // Adds ports "<name>:in" (the host receives on it) and "<name>:out" to system.
  CInProcessDevice(std::shared_ptr<CLoopbackMidiSystem> system, SimConfig config, CClock clock = CClock(),
                   const std::string& name = "ORVA T9");
  ~CInProcessDevice();

  CSimRunner& Runner() { return *runner_; }
  CLoopbackDevice& Ports() { return *device_; }
  // A copy of the flash, taken with the model locked.
  std::vector<std::uint8_t> FlashCopy();
  std::vector<LoggedRequest> LogCopy();
  SimStats StatsCopy();

 private:
  std::shared_ptr<CLoopbackMidiSystem> system_;
  CDeviceModel model_;
  std::shared_ptr<CLoopbackDevice> device_;
  std::unique_ptr<CSimRunner> runner_;
};

}  // namespace orva::sim
