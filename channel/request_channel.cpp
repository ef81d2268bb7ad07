#include "channel/request_channel.h"

#include <cstring>

#include "channel/updater_context.h"
#include "protocol/messages.h"

namespace orva {

bool CRequestChannel::Accepts(AnswerClass cls, bool refusal, std::uint32_t dataCount) const {
  // A read's reply carries the count it was asked for; the reply of a read of another count (a copy
  // of the read before, a reply that came late) answers another request.
  if (cls == expected_) return cls != AnswerClass::kMemoryData || dataCount == readBytes_;
  // A refusal: a Status Reply that says no, where the request has a meaning for it.
  return cls == AnswerClass::kStatus && refusal && rule_ == AnswerRule::kRefusable;
}

void CRequestChannel::MarkLocked(AnswerClass expected, AnswerRule rule, std::uint32_t readBytes) {
  mark_ = ctx_.inPort.LastArrival();
  expected_ = expected;
  rule_ = rule;
  readBytes_ = readBytes;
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
                          AnswerRule rule, std::uint32_t readBytes) {
  inStep_ = false;
  {
    std::lock_guard lock(mutex_);
    run_ = nullptr;  // a request sent on its own ends any run
    MarkLocked(expected, rule, readBytes);
  }
  ctx_.NoteRequest();
  return SendRequest(ctx_, bytes, length);
}

void CRequestChannel::Expect(AnswerClass expected, AnswerRule rule, std::uint32_t readBytes) {
  inStep_ = false;
  std::lock_guard lock(mutex_);
  run_ = nullptr;
  MarkLocked(expected, rule, readBytes);
}

void CRequestChannel::SendRunRequestLocked() {
  const RunRequest& request = run_[runState_.sent];
  MarkLocked(AnswerClass::kStatus, AnswerRule::kOne, 0);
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
  inStep_ = false;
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

void CRequestChannel::ResetSync() {
  syncReadAddress_ = 0;
  identityMisses_ = 0;
  syncByRead_ = false;
  inStep_ = false;
}

AnswerClass CRequestChannel::TakenClass() const {
  std::lock_guard lock(mutex_);
  return takenClass_;
}

void CRequestChannel::SetSyncRead(std::uint32_t address, const std::uint8_t (&tag)[kSyncReadBytes]) {
  syncReadAddress_ = address;
  std::memcpy(syncReadTag_, tag, kSyncReadBytes);
}

CRequestChannel::SyncResult CRequestChannel::SyncOnce(bool byRead, int waitMs) {
  if (byRead) {
    ctx_.readCount = 0;
    std::uint8_t request[17];
    const std::size_t n = BuildReadMemory(request, ctx_.deviceId, syncReadAddress_, kSyncReadBytes);
    (void)Send(request, n, AnswerClass::kMemoryData, AnswerRule::kOne, kSyncReadBytes);
  } else {
    (void)Send(kIdentityRequestMessage.data(), kIdentityRequestMessage.size(), AnswerClass::kIdentity);
  }
  const int status = Await(waitMs);
  if (status == kReplyStatusClosing) return SyncResult::kClosed;
  if (status == kTimedOut) return SyncResult::kTimedOut;
  // A read that brought no data, or other bytes than the tag, is an answer in order all the same,
  // but not one to build on.
  if (status != 0) return SyncResult::kRefused;
  if (!byRead) return SyncResult::kAnswered;
  std::uint8_t tag[kSyncReadBytes];
  const bool same = ctx_.CopyRead(tag, kSyncReadBytes) && std::memcmp(tag, syncReadTag_, kSyncReadBytes) == 0;
  return same ? SyncResult::kAnswered : SyncResult::kRefused;
}

CRequestChannel::SyncResult CRequestChannel::Sync(int waitMs) {
  const bool readable = syncReadAddress_ != 0;
  SyncResult sync = SyncOnce(syncByRead_ && readable, waitMs);
  if (!syncByRead_ && sync == SyncResult::kAnswered) identityMisses_ = 0;
  if (!syncByRead_ && sync == SyncResult::kTimedOut && readable) {
    // Unanswered: the read syncs this stretch, and the next tries an Identity Request again, unless
    // the device has left them unanswered in a row.
    syncByRead_ = ++identityMisses_ >= kIdentityMissesForReadSync;
    sync = SyncOnce(true, waitMs);
  }
  inStep_ = sync == SyncResult::kAnswered;
  return sync;
}

CRequestChannel::Proof CRequestChannel::BeginStretch(int waitMs, AnswerAccount* since) {
  for (int tries = 0; !inStep_; ++tries) {
    if (ctx_.Closing()) return Proof::kClosed;
    if (tries == kStartSyncTries) return Proof::kDoubt;
    if (Sync(waitMs) == SyncResult::kClosed) return Proof::kClosed;
  }
  *since = Account();
  return Proof::kProven;
}

CRequestChannel::Proof CRequestChannel::Prove(const AnswerAccount& since, int waitMs) {
  if (ctx_.Closing()) return Proof::kClosed;
  // The stretch is complete before its sync leaves: every request of it had its wait closed.
  const AnswerAccount stretch = Account();
  const SyncResult sync = Sync(waitMs);
  if (sync == SyncResult::kClosed || ctx_.Closing()) return Proof::kClosed;
  if (sync != SyncResult::kAnswered) return Proof::kDoubt;
  // An Identity Request that went unanswered before the read that synced in its place waited for an
  // answer of a class no request of the stretch takes: its wait running out hides nothing. Anything
  // that arrived out of turn up to the sync's answer does.
  const AnswerAccount now = Account();
  const bool balanced =
      stretch.taken - since.taken == stretch.requests - since.requests && stretch.timedOut == since.timedOut;
  return balanced && now.Doubts() == since.Doubts() ? Proof::kProven : Proof::kDoubt;
}

}  // namespace orva
