// The port watcher: over a MIDI system that gives notices of its own (as JACK does) a change is
// passed on when the system says so, not on a poll; over one that gives none, by looking now and
// then.
#include "midi/port_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "midi/loopback/loopback.h"
#include "tests/midi/counting_layer.h"

namespace orva {
namespace {

class CNoticeSystem : public IMidiSystem {
 public:
  std::vector<MidiPort> InputPorts() override {
    std::lock_guard lock(mutex_);
    return inputs_;
  }
  std::vector<MidiPort> OutputPorts() override {
    std::lock_guard lock(mutex_);
    ++looks_;
    return {};
  }
  std::unique_ptr<IMidiInConnection> OpenInput(const MidiPort&, MidiInputCallback) override {
    return nullptr;
  }
  std::unique_ptr<IMidiOutConnection> OpenOutput(const MidiPort&) override { return nullptr; }
  std::size_t MaxSysExBytes() const override { return 65536; }
  bool SetChangeListener(std::function<void()> onChange) override {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(onChange);
    return true;
  }

  void SetInputs(std::vector<MidiPort> ports) {
    std::lock_guard lock(mutex_);
    inputs_ = std::move(ports);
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
  std::vector<MidiPort> inputs_;
  int looks_ = 0;
  std::mutex listenerMutex_;
  std::function<void()> listener_;
};

using test::Eventually;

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
  system->SetInputs({{"notice", "ORVA T9:out"}});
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
  system->SetInputs({{"notice", "ORVA T9:out"}});
  system->Notice();
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  system->SetInputs({});  // the device went again while the first change is handled
  system->Notice();
  leave = true;
  EXPECT_TRUE(Eventually([&] { return changes == 2; }));
}

TEST(PortWatcher, SeesADeviceGoAndComeBack) {
  auto system = std::make_shared<CLoopbackMidiSystem>();
  auto device = system->AddDevice("ORVA T9:in", "ORVA T9:out");
  struct Way {
    const char* what;
    bool notices;
    std::chrono::milliseconds interval;
  };
  const Way ways[] = {
      // Hours between looks: whatever is passed on came through the loopback's notices.
      {"by the loopback's notices alone", true, std::chrono::hours(5)},
      {"by looking now and then", false, std::chrono::milliseconds(10)},
  };
  for (const auto& w : ways) {
    auto layer = std::make_shared<test::CCountingLayer>(system, w.notices);
    std::atomic<int> changes{0};
    CPortWatcher watcher(
        layer, [&] { ++changes; }, w.interval);
    EXPECT_EQ(watcher.Notified(), w.notices) << w.what;
    ASSERT_TRUE(Eventually([&] { return layer->lists >= 2; })) << w.what;  // the lists as they were
    device->Unplug();
    EXPECT_TRUE(Eventually([&] { return changes >= 1; })) << w.what;
    device->Plug();
    EXPECT_TRUE(Eventually([&] { return changes >= 2; })) << w.what;
    watcher.Stop();
    // Looking now and then, the inputs and the outputs are read one after the other: a change
    // between the two is passed on once more, for the lists half changed. Notices come once the
    // change is whole.
    if (w.notices) {
      EXPECT_EQ(changes, 2) << w.what;
    } else {
      EXPECT_GE(changes, 2) << w.what;
    }
  }
}

}  // namespace
}  // namespace orva
