// The port watcher over a MIDI system that gives notices of its own (as JACK does): a change is
// passed on when the system says so, not on a poll.
#include "midi/port_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace orva {
namespace {

class CNoticeSystem : public IMidiSystem {
 public:
  std::vector<std::string> InputPortNames() override {
    std::lock_guard lock(mutex_);
    return inputs_;
  }
  std::vector<std::string> OutputPortNames() override {
    std::lock_guard lock(mutex_);
    ++looks_;
    return {};
  }
  std::unique_ptr<IMidiInConnection> OpenInput(std::size_t, const std::string&, MidiInputCallback) override {
    return nullptr;
  }
  std::unique_ptr<IMidiOutConnection> OpenOutput(std::size_t, const std::string&) override { return nullptr; }
  std::size_t MaxSysExBytes() const override { return 65536; }
  bool SetChangeListener(std::function<void()> onChange) override {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(onChange);
    return true;
  }

  void SetInputs(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    inputs_ = std::move(names);
  }
  // What the system's own thread does when a port came, went or was renamed.
  void Notice() {
    std::lock_guard lock(listenerMutex_);
    if (listener_) listener_();
  }
  bool Listening() {
    std::lock_guard lock(listenerMutex_);
    return static_cast<bool>(listener_);
  }
  // How often the lists were read.
  int Looks() {
    std::lock_guard lock(mutex_);
    return looks_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> inputs_;
  int looks_ = 0;
  std::mutex listenerMutex_;
  std::function<void()> listener_;
};

// Polls, bounded in real time, for what the watcher's thread makes true.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(PortWatcher, PassesOnAChangeTheSystemNotifiedAndNothingForANoticeWithoutOne) {
  auto system = std::make_shared<CNoticeSystem>();
  std::atomic<int> changes{0};
  // Hours between looks: whatever is passed on here came through a notice.
  CPortWatcher watcher(
      system, [&] { ++changes; }, std::chrono::hours(5));
  ASSERT_TRUE(watcher.Notified());
  ASSERT_TRUE(Eventually([&] { return system->Looks() == 1; }));  // the lists as they were

  system->Notice();  // nothing changed (this process's own port, say)
  ASSERT_TRUE(Eventually([&] { return system->Looks() == 2; }));
  system->SetInputs({"ORVA T9:out"});
  system->Notice();
  ASSERT_TRUE(Eventually([&] { return changes >= 1 && system->Looks() == 3; }));

  watcher.Stop();  // the thread has finished with every notice taken
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(system->Listening()) << "Stop left the listener with the system";
}

TEST(PortWatcher, AChangeWhileTheLastOneIsPassedOnIsNotLost) {
  auto system = std::make_shared<CNoticeSystem>();
  std::atomic<int> changes{0};
  std::atomic<bool> inside{false}, leave{false};
  CPortWatcher watcher(
      system,
      [&] {
        ++changes;
        inside = true;
        while (!leave) std::this_thread::yield();
        inside = false;
      },
      std::chrono::hours(5));
  ASSERT_TRUE(Eventually([&] { return system->Looks() == 1; }));
  system->SetInputs({"ORVA T9:out"});
  system->Notice();
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  system->SetInputs({});  // the device went again while the first change is handled
  system->Notice();
  leave = true;
  EXPECT_TRUE(Eventually([&] { return changes == 2; }));
}

}  // namespace
}  // namespace orva
