// Runs a CDeviceModel in time: takes the host's messages from any thread, carries out the model's
// actions after their delays on a thread of its own, and makes the ports vanish and come back
// for a restart. The same runner serves the in-process tests (over loopback) and orva-t9-sim.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/clock.h"
#include "sim/device_model.h"

namespace orva::sim {

struct SimTransport {
  // Sends one message to the host.
  std::function<bool(const std::uint8_t*, std::size_t)> send;
  // Optional: messages the device sends back to back, delivered together.
  std::function<bool(const std::vector<std::vector<std::uint8_t>>&)> sendBatch;
  // Removes (false) or restores (true) the device's ports.
  std::function<void(bool)> setPresent;
};

class CSimRunner {
 public:
  CSimRunner(CDeviceModel& model, SimTransport transport, CClock clock = CClock());
  ~CSimRunner();
  CSimRunner(const CSimRunner&) = delete;
  CSimRunner& operator=(const CSimRunner&) = delete;

  // Any thread: a message from the host arrived.
  void OnHostMessage(const std::uint8_t* data, std::size_t length);
  void Stop();
  // Runs f with the model locked (for reports and checks while running).
  template <typename F>
  auto WithModel(F f) {
    std::lock_guard lock(mutex_);
    return f(model_);
  }

 private:
  struct Pending {
    CClock::TimePoint due;
    std::uint64_t order;
    std::uint64_t epoch;  // actions of an earlier life of the device are dropped on restart
    Action action;
  };
  void Run();
  // Queues an action due delayMs after now (an answer: after start, when the device is done with
  // the answers before); answers keep the order in which they were made.
  void Schedule(Action action, CClock::TimePoint now, CClock::TimePoint start);
  void SendAll(const std::vector<std::vector<std::uint8_t>>& batch);
  void Perform(const Pending& p, std::unique_lock<std::mutex>& lock);

  CDeviceModel& model_;
  SimTransport transport_;
  CClock clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<std::uint8_t>> inbox_;
  std::vector<Pending> pending_;
  std::uint64_t order_ = 0;
  std::uint64_t scheduled_ = 0;  // changes whenever another thread schedules an action
  CClock::TimePoint lastAnswerDue_{};
  std::uint64_t epoch_ = 0;
  bool present_ = true;
  bool vanished_ = false;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orva::sim
