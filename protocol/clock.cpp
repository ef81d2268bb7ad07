#include "protocol/clock.h"

#include <algorithm>

namespace orva {

CClock CClock::Manual() {
  CClock clock;
  clock.manual_ = std::make_shared<CManualTime>();
  return clock;
}

CClock::TimePoint CClock::Now() const { return manual_ ? manual_->Now() : std::chrono::steady_clock::now(); }

bool CClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                       const std::function<bool()>& pred) const {
  if (!manual_) {
    if (deadline == TimePoint::max()) {
      cv.wait(lock, pred);
      return true;
    }
    return cv.wait_until(lock, deadline, pred);
  }
  // The registry is entered without the caller's mutex held: Advance takes the registry's lock
  // first and then each waiter's, so taking them the other way round here could deadlock.
  CManualTime::Waiter w{lock.mutex(), &cv, &pred, deadline};
  lock.unlock();
  manual_->Register(&w);
  lock.lock();
  while (!pred() && manual_->Now() < deadline) cv.wait(lock);
  lock.unlock();
  manual_->Unregister(&w);
  lock.lock();
  return pred();
}

CClock::CParticipant::CParticipant(std::shared_ptr<CManualTime> time) : time_(std::move(time)) {
  if (time_) time_->AddParticipant(1);
}

CClock::CParticipant& CClock::CParticipant::operator=(CParticipant&& other) noexcept {
  if (this != &other) {
    if (time_) time_->AddParticipant(-1);
    time_ = std::move(other.time_);
  }
  return *this;
}

CClock::CParticipant::~CParticipant() {
  if (time_) time_->AddParticipant(-1);
}

CClock::TimePoint CManualTime::Now() const {
  return CClock::TimePoint(std::chrono::nanoseconds(nowNs_.load()));
}

void CManualTime::Register(Waiter* w) {
  {
    std::lock_guard lock(registryMutex_);
    waiters_.push_back(w);
    // Only a registry that holds every participant can be idle; WaitIdle sleeps until then.
    if (static_cast<int>(waiters_.size()) < participants_) return;
  }
  registryCv_.notify_all();
}

void CManualTime::Unregister(Waiter* w) {
  {
    std::lock_guard lock(registryMutex_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
    if (static_cast<int>(waiters_.size()) < participants_) return;
  }
  registryCv_.notify_all();
}

void CManualTime::AddParticipant(int delta) {
  {
    std::lock_guard lock(registryMutex_);
    participants_ += delta;
  }
  registryCv_.notify_all();
}

int CManualTime::Participants() const {
  std::lock_guard lock(registryMutex_);
  return participants_;
}

void CManualTime::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(registryMutex_);
  nowNs_ += d.count();
  const auto now = Now();
  // A wait whose deadline is still ahead has nothing new to see: its condition changes only with a
  // notify of its own.
  for (Waiter* w : waiters_) {
    if (w->deadline > now) continue;
    std::lock_guard waiterLock(*w->mutex);
    w->cv->notify_all();
  }
}

bool CManualTime::IdleLocked() {
  if (static_cast<int>(waiters_.size()) < participants_) return false;
  const auto now = Now();
  for (Waiter* w : waiters_) {
    if (w->deadline <= now) return false;
    std::lock_guard waiterLock(*w->mutex);
    if ((*w->pred)()) return false;
  }
  return true;
}

bool CManualTime::WaitIdle(std::chrono::milliseconds realTimeout) {
  const auto end = std::chrono::steady_clock::now() + realTimeout;
  std::unique_lock lock(registryMutex_);
  // A condition that turns true changes nothing in the registry, so the check runs again now and
  // then as well as on every change of the registry.
  while (!IdleLocked()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    registryCv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

CClock::TimePoint CManualTime::NextDeadline() {
  std::lock_guard lock(registryMutex_);
  auto next = CClock::TimePoint::max();
  for (Waiter* w : waiters_) next = std::min(next, w->deadline);
  return next;
}

bool CManualTime::AdvanceToNextDeadline(std::chrono::milliseconds realTimeout) {
  if (!WaitIdle(realTimeout)) return false;
  const auto next = NextDeadline();
  if (next == CClock::TimePoint::max()) return false;
  const auto now = Now();
  Advance(next > now ? next - now : std::chrono::nanoseconds(0));
  return true;
}

}  // namespace orva
