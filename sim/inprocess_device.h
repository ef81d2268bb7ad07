// A simulated device plugged into an in-memory MIDI system, in this process: the tests, the
// benchmarks and the programs' built-in demo device use it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "midi/loopback/loopback.h"
#include "protocol/device_name.h"
#include "sim/device_model.h"
#include "sim/scripted_link.h"
#include "sim/sim_runner.h"

namespace orva::sim {

class CInProcessDevice {
 public:
  // Adds ports "<name>:in" (the host receives on it) and "<name>:out" to system.
  CInProcessDevice(std::shared_ptr<CLoopbackMidiSystem> system, const SimConfig& config,
                   const CClock& clock = CClock(), const std::string& name = kDeviceName);
  ~CInProcessDevice();

  CSimRunner& Runner() { return *runner_; }
  CLoopbackDevice& Ports() { return *device_; }
  // Puts a scripted link between the host's ports and the device, both ways; null takes it away.
  // Set it before the host talks to the device: the requests are counted from then on.
  void SetLink(std::shared_ptr<CScriptedLink> link);
  // A copy of the flash, taken with the model locked.
  std::vector<std::uint8_t> FlashCopy();
  std::vector<LoggedRequest> LogCopy();
  SimStats StatsCopy();

 private:
  std::shared_ptr<CScriptedLink> Link();
  void ToHost(const CScriptedLink::Batch& batch);

  std::shared_ptr<CLoopbackMidiSystem> system_;
  CDeviceModel model_;
  std::shared_ptr<CLoopbackDevice> device_;
  std::mutex linkMutex_;
  std::shared_ptr<CScriptedLink> link_;
  std::unique_ptr<CSimRunner> runner_;
};

}  // namespace orva::sim
