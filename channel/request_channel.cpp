#include "channel/request_channel.h"

#include "channel/updater_context.h"
#include "protocol/messages.h"

namespace orva {

bool CRequestChannel::Accepts(AnswerClass cls, bool refusal) const {
  if (cls == expected_) return true;
  // A refusal: a Status Reply that says no, where the request has a meaning for it.
  return cls == AnswerClass::kStatus && refusal && rule_ == AnswerRule::kRefusable;
}

void CRequestChannel::MarkLocked(AnswerClass expected, AnswerRule rule) {
  mark_ = ctx_.inPort.LastArrival();
  expected_ = expected;
  rule_ = rule;
  open_ = true;
  ++account_.requests;
  // A signal left by an answer to an earlier request must not complete this wait.
  ctx_.replyEvent.Reset();
}

void CRequestChannel::Signal() {
  // An answer that sent the run's next request leaves the run's waiter asleep.
  if (run_ != nullptr && !runState_.stopped && open_) return;
  ctx_.replyEvent.Set();
}

int CRequestChannel::Send(const std::uint8_t* bytes, std::size_t length, AnswerClass expected,
                          AnswerRule rule) {
  {
    std::lock_guard lock(mutex_);
    run_ = nullptr;  // a request sent on its own ends any run
    MarkLocked(expected, rule);
  }
  ctx_.NoteRequest();
  return SendRequest(ctx_, bytes, length);
}

void CRequestChannel::Expect(AnswerClass expected, AnswerRule rule) {
  std::lock_guard lock(mutex_);
  run_ = nullptr;
  MarkLocked(expected, rule);
}

void CRequestChannel::SendRunRequestLocked() {
  const RunRequest& request = run_[runState_.sent];
  MarkLocked(AnswerClass::kStatus, AnswerRule::kOne);
  ++runState_.sent;
  runRequestSentAt_ = ctx_.Clock().Now();
  ctx_.NoteRequest();
  // Sent under the lock: the bytes are the caller's until EndRun, which waits for the lock. The
  // lock never waits for the output (no thread holds the output's lock while it asks for this one),
  // and a send that waits for room is bounded and ends when the window closes.
  (void)SendRequest(ctx_, request.bytes, request.length);
}

void CRequestChannel::ContinueRunLocked(bool refusal) {
  ++runState_.answered;
  if (runState_.stopped) return;
  if (refusal || runState_.sent == runCount_ || ctx_.Closing()) {
    runState_.stopped = true;
    return;
  }
  SendRunRequestLocked();
}

void CRequestChannel::BeginRun(const RunRequest* requests, std::size_t count) {
  std::lock_guard lock(mutex_);
  run_ = requests;
  runCount_ = count;
  runState_ = RunState{};
  if (count == 0 || ctx_.Closing()) {
    runState_.stopped = true;
    return;
  }
  SendRunRequestLocked();
}

int CRequestChannel::AwaitRun(int milliseconds, RunState* state) {
  for (;;) {
    if (ctx_.Closing()) return kReplyStatusClosing;
    CClock::TimePoint deadline;
    {
      std::lock_guard lock(mutex_);
      if (runState_.stopped && runState_.answered == runState_.sent) {
        *state = runState_;
        return ctx_.replyStatus.load();
      }
      deadline = runRequestSentAt_ + std::chrono::milliseconds(milliseconds);
    }
    if (ctx_.replyEvent.Wait(ctx_.Clock(), deadline)) continue;
    if (ctx_.Closing()) return kReplyStatusClosing;
    {
      std::lock_guard lock(mutex_);
      // The run went on meanwhile: its latest request has a wait of its own.
      if (runRequestSentAt_ + std::chrono::milliseconds(milliseconds) > ctx_.Clock().Now()) continue;
      if (runState_.stopped && runState_.answered == runState_.sent) continue;
      runState_.stopped = true;
      ++account_.timedOut;
      *state = runState_;
    }
    ctx_.NoteTimeout(milliseconds);
    return kTimedOut;
  }
}

CRequestChannel::RunState CRequestChannel::EndRun() {
  std::lock_guard lock(mutex_);
  run_ = nullptr;
  runState_.stopped = true;
  return runState_;
}

int CRequestChannel::Await(int milliseconds) {
  if (ctx_.Closing()) return kReplyStatusClosing;
  const bool signalled = ctx_.replyEvent.Wait(ctx_.Clock(), milliseconds);
  if (ctx_.Closing()) return kReplyStatusClosing;
  if (!signalled) {
    {
      std::lock_guard lock(mutex_);
      ++account_.timedOut;
    }
    ctx_.NoteTimeout(milliseconds);
    return kTimedOut;
  }
  return ctx_.replyStatus;
}

AnswerAccount CRequestChannel::Account() const {
  std::lock_guard lock(mutex_);
  return account_;
}

CRequestChannel::SyncResult CRequestChannel::SyncOnce(bool byRead, int waitMs) {
  if (byRead) {
    ctx_.readCount = 0;
    std::uint8_t request[17];
    const std::size_t n = BuildReadMemory(request, ctx_.deviceId, syncReadAddress_, 4);
    (void)Send(request, n, AnswerClass::kMemoryData);
  } else {
    (void)Send(kIdentityRequestMessage.data(), kIdentityRequestMessage.size(), AnswerClass::kIdentity);
  }
  const int status = Await(waitMs);
  if (status == kReplyStatusClosing) return SyncResult::kClosed;
  if (status == kTimedOut) return SyncResult::kTimedOut;
  // A read that brought no data is an answer in order all the same, but not one to build on.
  return status == 0 ? SyncResult::kAnswered : SyncResult::kRefused;
}

CRequestChannel::Proof CRequestChannel::Prove(const AnswerAccount& since, int waitMs) {
  if (ctx_.Closing()) return Proof::kClosed;
  SyncResult sync = SyncOnce(syncByRead_, waitMs);
  if (sync == SyncResult::kTimedOut && !syncByRead_ && syncReadAddress_ != 0) {
    // Silent to Identity Requests here: sync by reading from now on. This stretch stays in doubt
    // (a wait ran out), and is sent again.
    sync = SyncOnce(true, waitMs);
    if (sync == SyncResult::kAnswered) syncByRead_ = true;
  }
  if (sync == SyncResult::kClosed || ctx_.Closing()) return Proof::kClosed;
  if (sync != SyncResult::kAnswered) return Proof::kDoubt;
  const AnswerAccount now = Account();
  const bool proven = now.Doubts() == since.Doubts() && now.timedOut == since.timedOut &&
                      now.taken - since.taken == now.requests - since.requests;
  return proven ? Proof::kProven : Proof::kDoubt;
}

}  // namespace orva
