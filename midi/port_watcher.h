// Notices when the host's set of MIDI ports changes and calls back. It stands in for the
// platform's device-change notification, which RtMidi does not give.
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

namespace orva {

class CPortWatcher {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{250};

  // onChange runs on the watcher's thread after the port names changed.
  CPortWatcher(std::shared_ptr<IMidiSystem> system, std::function<void()> onChange,
               std::chrono::milliseconds interval = kDefaultInterval);
  ~CPortWatcher();
  CPortWatcher(const CPortWatcher&) = delete;
  CPortWatcher& operator=(const CPortWatcher&) = delete;

  void Stop();

 private:
  void Run();

  std::shared_ptr<IMidiSystem> system_;
  std::function<void()> onChange_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orva
