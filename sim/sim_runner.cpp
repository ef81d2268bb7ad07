#include "sim/sim_runner.h"

#include <algorithm>

namespace orva::sim {

CSimRunner::CSimRunner(CDeviceModel& model, SimTransport transport, CClock clock)
    : model_(model), transport_(std::move(transport)), clock_(std::move(clock)) {
  thread_ = std::thread([this, participant = clock_.Join()] { Run(); });
}

CSimRunner::~CSimRunner() { Stop(); }

void CSimRunner::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CSimRunner::OnHostMessage(const std::uint8_t* data, std::size_t length) {
  std::vector<std::vector<std::uint8_t>> immediate;
  {
    std::lock_guard lock(mutex_);
    if (!present_ || stop_) return;  // a device that is away, or stopped, hears nothing
    if (!inbox_.empty() || !pending_.empty() || busy_) {
      inbox_.emplace_back(data, data + length);
      cv_.notify_all();
      return;
    }
    // Nothing is queued: answer at once, on the thread that delivered the request, as a device
    // does; only what must wait goes to the runner's thread.
    const auto now = clock_.Now();
    const auto start = std::max(now, lastAnswerDue_);
    for (auto& a : model_.HandleRequest(data, length)) {
      if (a.kind == ActionKind::kSend && a.delayMs == 0 && pending_.empty()) {
        immediate.push_back(std::move(a.bytes));
        lastAnswerDue_ = std::max(lastAnswerDue_, now);
        continue;
      }
      Schedule(std::move(a), now, start);
      ++scheduled_;
    }
    if (immediate.empty()) {
      cv_.notify_all();
      return;
    }
    busy_ = true;
  }
  SendAll(immediate);
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  cv_.notify_all();
}

void CSimRunner::Schedule(Action action, CClock::TimePoint now, CClock::TimePoint start) {
  // A device works on one request at a time: the answers to a request take their time from when
  // it is done with the answers before.
  auto due = (action.kind == ActionKind::kSend ? start : now) + std::chrono::milliseconds(action.delayMs);
  if (action.kind == ActionKind::kSend) {
    // The device answers in order: a late answer holds back every answer behind it.
    due = std::max(due, lastAnswerDue_);
    lastAnswerDue_ = due;
  }
  pending_.push_back({due, order_++, epoch_, std::move(action)});
}

void CSimRunner::SendAll(const std::vector<std::vector<std::uint8_t>>& batch) {
  if (transport_.sendBatch && batch.size() > 1) {
    (void)transport_.sendBatch(batch);
    return;
  }
  for (const auto& m : batch) (void)transport_.send(m.data(), m.size());
}

void CSimRunner::Perform(const Pending& p, std::unique_lock<std::mutex>& lock) {
  switch (p.action.kind) {
    case ActionKind::kSend: {
      // Everything else already due goes out with it, back to back.
      std::vector<std::vector<std::uint8_t>> batch{p.action.bytes};
      const auto now = clock_.Now();
      for (;;) {
        auto next =
            std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
              return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
        if (next == pending_.end() || next->due > now || next->action.kind != ActionKind::kSend) break;
        batch.push_back(std::move(next->action.bytes));
        pending_.erase(next);
      }
      busy_ = true;
      lock.unlock();
      SendAll(batch);
      lock.lock();
      busy_ = false;
      break;
    }
    case ActionKind::kRestart: {
      // The device goes away, and everything it was about to say goes with it.
      ++epoch_;
      present_ = false;
      inbox_.clear();
      pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                    [&](const Pending& q) { return q.epoch != epoch_; }),
                     pending_.end());
      lock.unlock();
      transport_.setPresent(false);
      lock.lock();
      const auto back = clock_.After(model_.Settings().restartDurationMs);
      clock_.WaitUntil(lock, cv_, back, [&] { return stop_; });
      if (stop_) return;
      model_.OnRestarted();
      present_ = true;
      lock.unlock();
      transport_.setPresent(true);
      lock.lock();
      break;
    }
    case ActionKind::kVanish:
      ++epoch_;
      present_ = false;
      vanished_ = true;
      inbox_.clear();
      pending_.clear();
      lock.unlock();
      transport_.setPresent(false);
      lock.lock();
      break;
  }
}

void CSimRunner::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (!inbox_.empty()) {
      auto inbox = std::move(inbox_);
      inbox_.clear();
      const auto now = clock_.Now();
      for (const auto& msg : inbox) {
        const auto start = std::max(now, lastAnswerDue_);
        for (auto& a : model_.HandleRequest(msg.data(), msg.size())) Schedule(std::move(a), now, start);
      }
    }
    if (pending_.empty()) {
      cv_.notify_all();  // idle
      clock_.Wait(lock, cv_, [&] { return stop_ || !inbox_.empty() || !pending_.empty(); });
      continue;
    }
    auto next = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    if (clock_.Now() < next->due) {
      const auto due = next->due;
      const std::uint64_t scheduled = scheduled_;
      clock_.WaitUntil(lock, cv_, due, [&] { return stop_ || !inbox_.empty() || scheduled_ != scheduled; });
      continue;
    }
    Pending p = std::move(*next);
    pending_.erase(next);
    Perform(p, lock);
  }
}

}  // namespace orva::sim
