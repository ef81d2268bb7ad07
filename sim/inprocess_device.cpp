#include "sim/inprocess_device.h"

namespace orva::sim {

CInProcessDevice::CInProcessDevice(std::shared_ptr<CLoopbackMidiSystem> system, SimConfig config,
                                   CClock clock, const std::string& name)
    : system_(std::move(system)), model_(std::move(config)) {
  device_ = system_->AddDevice(name + ":in", name + ":out");
  CLoopbackDevice* ports = device_.get();
  runner_ = std::make_unique<CSimRunner>(
      model_,
      SimTransport{
          .send = [ports](const std::uint8_t* d, std::size_t n) { return ports->SendToHost(d, n); },
          .sendBatch =
              [ports](const std::vector<std::vector<std::uint8_t>>& b) { return ports->SendBatchToHost(b); },
          .setPresent =
              [ports](bool present) {
                if (present)
                  ports->Plug();
                else
                  ports->Unplug();
              }},
      clock);
  CSimRunner* runner = runner_.get();
  device_->SetReceiver([runner](const std::uint8_t* d, std::size_t n, bool) { runner->OnHostMessage(d, n); });
}

CInProcessDevice::~CInProcessDevice() {
  device_->SetReceiver(nullptr);
  runner_->Stop();
}

std::vector<std::uint8_t> CInProcessDevice::FlashCopy() {
  return runner_->WithModel([](CDeviceModel& m) { return m.Flash(); });
}

std::vector<LoggedRequest> CInProcessDevice::LogCopy() {
  return runner_->WithModel([](CDeviceModel& m) { return m.Log(); });
}

SimStats CInProcessDevice::StatsCopy() {
  return runner_->WithModel([](CDeviceModel& m) { return m.Stats(); });
}

}  // namespace orva::sim
