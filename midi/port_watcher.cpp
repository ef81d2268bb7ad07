#include "midi/port_watcher.h"

namespace orva {

CPortWatcher::CPortWatcher(std::shared_ptr<IMidiSystem> system, std::function<void()> onChange,
                           std::chrono::milliseconds interval)
    : system_(std::move(system)), onChange_(std::move(onChange)), interval_(interval) {
  thread_ = std::thread([this] { Run(); });
}

CPortWatcher::~CPortWatcher() { Stop(); }

void CPortWatcher::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CPortWatcher::Run() {
  auto snapshot = [&] { return std::make_pair(system_->InputPortNames(), system_->OutputPortNames()); };
  auto last = snapshot();
  std::unique_lock lock(mutex_);
  while (!stop_) {
    cv_.wait_for(lock, interval_, [&] { return stop_; });
    if (stop_) break;
    lock.unlock();
    auto now = snapshot();
    if (now != last) {
      last = std::move(now);
      onChange_();
    }
    lock.lock();
  }
}

}  // namespace orva
