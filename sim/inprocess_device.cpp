/*
 * Joins a device model, its runner and a pair of loopback ports. Host messages enter through the
 * ports' receiver and reach the runner directly or through the scripted link; the runner's answers
 * leave through the transport's lambdas, again by way of the link when one is set. The link is
 * looked up anew for each message or batch.
 */
#include "sim/inprocess_device.h"

namespace orva::sim {

CInProcessDevice::CInProcessDevice(std::shared_ptr<CLoopbackMidiSystem> system, const SimConfig& config,
                                   const CClock& clock, const std::string& name)
    : system_(std::move(system)), model_(config) {
  device_ = system_->AddDevice(name + ":in", name + ":out");
  CLoopbackDevice* ports = device_.get();
  runner_ = std::make_unique<CSimRunner>(
      model_,
      SimTransport{.send =
                       [this](const std::uint8_t* d, std::size_t n) {
                         // With a link the send reports success at once, whatever the link then
                         // does with the message.
                         if (auto link = Link()) {
                           link->FromDevice({{d, d + n}}, [this](const auto& b) { ToHost(b); });
                           return true;
                         }
                         return device_->SendToHost(d, n);
                       },
                   .sendBatch =
                       [this](const std::vector<std::vector<std::uint8_t>>& b) {
                         if (auto link = Link()) {
                           link->FromDevice(b, [this](const auto& out) { ToHost(out); });
                           return true;
                         }
                         return device_->SendBatchToHost(b);
                       },
                   .setPresent =
                       [this, ports](bool present) {
                         if (present) {
                           ports->Plug();
                           return;
                         }
                         ports->Unplug();
                         if (auto link = Link()) link->DeviceGone();
                       }},
      clock);
  CSimRunner* runner = runner_.get();
  // Installed last, because a message may arrive from here on and needs the finished runner.
  device_->SetReceiver([this, runner](const std::uint8_t* d, std::size_t n, bool) {
    auto link = Link();
    if (!link) {
      runner->OnHostMessage(d, n);
      return;
    }
    link->FromHost(
        d, n, [runner](const std::uint8_t* m, std::size_t length) { runner->OnHostMessage(m, length); },
        [this](const auto& b) { ToHost(b); });
  });
}

CInProcessDevice::~CInProcessDevice() {
  // The receiver holds a bare pointer to the runner, so it is taken away before the runner stops
  // and is destroyed.
  device_->SetReceiver(nullptr);
  runner_->Stop();
}

void CInProcessDevice::SetLink(std::shared_ptr<CScriptedLink> link) {
  std::lock_guard lock(linkMutex_);
  link_ = std::move(link);
}

// Returns a shared owner, so the link outlives a SetLink made during its use, and the mutex is
// free again before the link is called.
std::shared_ptr<CScriptedLink> CInProcessDevice::Link() {
  std::lock_guard lock(linkMutex_);
  return link_;
}

void CInProcessDevice::ToHost(const CScriptedLink::Batch& batch) {
  if (batch.size() == 1)
    (void)device_->SendToHost(batch[0].data(), batch[0].size());
  else
    (void)device_->SendBatchToHost(batch);
}

std::vector<std::uint8_t> CInProcessDevice::FlashCopy() {
  // The lambda's deduced return type is a value, so the copy is made inside WithModel, not after
  // it returns.
  return runner_->WithModel([](CDeviceModel& m) { return m.Flash(); });
}

std::vector<LoggedRequest> CInProcessDevice::LogCopy() {
  return runner_->WithModel([](CDeviceModel& m) { return m.Log(); });
}

SimStats CInProcessDevice::StatsCopy() {
  return runner_->WithModel([](CDeviceModel& m) { return m.Stats(); });
}

}  // namespace orva::sim
