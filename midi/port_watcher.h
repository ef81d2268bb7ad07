// Notices when the host's set of MIDI ports changes and calls back: on the MIDI system's own
// notices where it gives them (JACK), else by looking at the port lists now and then (RtMidi has no
// hot-plug notice).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/midi_system.h"
#include "protocol/clock.h"

namespace orva {

class CPortWatcher {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{250};

  // onChange runs on the watcher's thread after the host's ports (ListPorts) changed. The watcher's thread
  // waits on clock, so that a manual clock counts it among the threads it lets come to rest.
  CPortWatcher(std::shared_ptr<IMidiSystem> system, std::function<void()> onChange, CClock clock = CClock(),
               std::chrono::milliseconds interval = kDefaultInterval);
  CPortWatcher(std::shared_ptr<IMidiSystem> system, std::function<void()> onChange,
               std::chrono::milliseconds interval)
      : CPortWatcher(std::move(system), std::move(onChange), CClock(), interval) {}
  ~CPortWatcher();
  CPortWatcher(const CPortWatcher&) = delete;
  CPortWatcher& operator=(const CPortWatcher&) = delete;

  void Stop();
  // True when the watcher waits for the system's notices rather than looking now and then.
  bool Notified() const { return notified_; }

 private:
  void Run();

  std::shared_ptr<IMidiSystem> system_;
  std::function<void()> onChange_;
  CClock clock_;
  std::chrono::milliseconds interval_;
  bool notified_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool poke_ = false;  // the system said its ports changed
  std::thread thread_;
};

}  // namespace orva
