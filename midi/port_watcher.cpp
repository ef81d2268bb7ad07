/*
 * Runs one thread that lists the ports again when woken and calls onChange_ if they differ from
 * the last lists. A system notice only sets poke_ and wakes that thread, so listing and callback
 * stay off the notifier's thread. mutex_ guards stop_ and poke_ and is released during both.
 */
#include "midi/port_watcher.h"

namespace orva {

CPortWatcher::CPortWatcher(std::shared_ptr<IMidiSystem> system, std::function<void()> onChange, CClock clock,
                           std::chrono::milliseconds interval)
    : system_(std::move(system)),
      onChange_(std::move(onChange)),
      clock_(std::move(clock)),
      interval_(interval) {
  notified_ = system_->SetChangeListener([this] {
    {
      std::lock_guard lock(mutex_);
      poke_ = true;
    }
    cv_.notify_all();
  });
  thread_ = std::thread([this, participant = clock_.Join()] { Run(); });
}

CPortWatcher::~CPortWatcher() { Stop(); }

void CPortWatcher::Stop() {
  system_->SetChangeListener(nullptr);
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  // onChange_ may call Stop on the watcher's own thread, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CPortWatcher::Run() {
  MidiPortList last = ListPorts(*system_);
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (notified_) {
      clock_.Wait(lock, cv_, [&] { return stop_ || poke_; });
    } else {
      clock_.WaitFor(lock, cv_, static_cast<int>(interval_.count()), [&] { return stop_ || poke_; });
    }
    if (stop_) break;
    // Cleared before the lists are read: a notice during the listing sets it again and brings
    // another round.
    poke_ = false;
    lock.unlock();
    // Notices come for ports of no interest too (this process's own): only a change of the lists
    // is passed on.
    MidiPortList now = ListPorts(*system_);
    if (now != last) {
      last = std::move(now);
      onChange_();
    }
    lock.lock();
  }
}

}  // namespace orva
