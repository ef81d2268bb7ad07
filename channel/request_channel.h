// The one way a procedure talks to the device: send a request, await the answer of its class, and
// account for every answer that arrives, whether it completes a wait or not. Answers carry no request
// id, so the account is what proves that each answer belonged to its request: see Prove, and
// docs/safety.md for the argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "protocol/clock.h"

namespace orva {

class CUpdaterContext;

// The kind of answer a request waits for. An Identity Reply answers only an Identity Request (another
// program on a shared port may have asked the device who it is), a Memory Data Reply only a Read
// Memory, and a Status, Success or Info Reply every other request.
enum class AnswerClass : std::uint8_t { kIdentity, kMemoryData, kStatus };

// How a request takes its answers.
enum class AnswerRule : std::uint8_t {
  kOne,        // one answer of its class
  kRefusable,  // the same, and a non-zero Status Reply refuses it (identification, version reads)
  kUntilZero,  // Status Replies until one with status 0 (an erase's busy replies come first)
};

// Counts since the channel was made, every one only ever growing. A stretch of requests is judged by
// the difference of two accounts.
struct AnswerAccount {
  std::uint64_t requests = 0;    // requests marked
  std::uint64_t taken = 0;       // answers that completed a request's wait, at most one per request
  std::uint64_t surplus = 0;     // answers of the right class after the request already had its own
  std::uint64_t outOfClass = 0;  // answers of another class than the request now waiting expects
  std::uint64_t late = 0;        // answers that had arrived before the request now waiting left
  std::uint64_t timedOut = 0;    // waits that ran out
  std::uint64_t Doubts() const { return surplus + outOfClass + late; }
};

// One request of a run (CRequestChannel::BeginRun): complete bytes, packed before the run begins.
struct RunRequest {
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
};

class CRequestChannel {
 public:
  static constexpr int kTimedOut = -1;

  explicit CRequestChannel(CUpdaterContext& ctx) : ctx_(ctx) {}
  CRequestChannel(const CRequestChannel&) = delete;
  CRequestChannel& operator=(const CRequestChannel&) = delete;

  // Marks the request with the answer it expects and drops any pending signal, in one step against
  // the receiver, then sends it: SendRequest's result.
  int Send(const std::uint8_t* bytes, std::size_t length, AnswerClass expected,
           AnswerRule rule = AnswerRule::kOne);
  // Marks a wait without sending anything: for answers still owed to earlier requests, and for a
  // request sent some other way.
  void Expect(AnswerClass expected, AnswerRule rule = AnswerRule::kOne);
  // kTimedOut, or the reply status of the answer that completed the wait (255 once the window closes).
  int Await(int milliseconds);
  AnswerAccount Account() const;

  // --- A run: requests that each expect a Status Reply and go one after another, every one sent by
  // the thread that delivers the answer to the one before, at once, when that answer accepts it
  // (status 0, or a Success or Info Reply). Between an answer and the next request there is no
  // hand-over to another thread: the next request leaves in the gap before the next cycle of the
  // MIDI system as a bare client's would. Each request is marked as Send marks one, under the same
  // lock that judges the answers, so the account, the proof and every answer's judgement are those
  // of requests sent one by one. The requests' bytes stay the caller's and must not change until
  // EndRun: the run sends from them under that lock.
  //
  // Sends the first request of the run; nothing is sent while the window is closing.
  void BeginRun(const RunRequest* requests, std::size_t count);
  // How far the run has come.
  struct RunState {
    std::size_t sent = 0;      // requests of the run sent
    std::size_t answered = 0;  // of those, requests whose wait an answer completed
    bool stopped = false;      // no more will be sent: an answer refused, a wait ran out, or all sent
  };
  // Waits, on the context's clock, until the run stopped with every request sent answered (the last
  // one refused, or all accepted), or until the request now waiting has had no answer for
  // milliseconds since it left. The thread waiting here is not woken while the run goes on: it
  // sleeps through every answer that sends the next request. Returns the state and the reply status
  // of the last answer, kTimedOut when the wait ran out (the run then stops: nothing more is sent),
  // or kReplyStatusClosing.
  int AwaitRun(int milliseconds, RunState* state);
  // Ends the run: nothing of it is sent once this returned. Its state.
  RunState EndRun();

  // --- The proof. A stretch of requests that began with the account `since` is proven when a sync
  // request sent after it is answered, and between since and that answer every request had exactly
  // one answer of its class, nothing came surplus, late or out of class, and no wait ran out. The
  // device answers in order, so the sync's answer comes after every answer it gave before it: nothing
  // that belongs to the stretch is still on its way.
  enum class Proof { kProven, kDoubt, kClosed };
  Proof Prove(const AnswerAccount& since, int waitMs);
  // The sync is an Identity Request. A device that leaves it unanswered (some do in update mode) is
  // synced with a Read Memory of 4 bytes at this address from then on, another class of answer that
  // comes in the same order.
  void SetSyncReadAddress(std::uint32_t address) { syncReadAddress_ = address; }
  void ResetSync() { syncByRead_ = false; }

  // --- The receiver's side. An answer of class cls, the sequence-th to arrive on the input port,
  // with refusal set for a non-zero (or cut short) Status Reply, and status what it says. When it
  // completes the wait of the request now waiting, apply runs and the wait is released, all under the
  // lock that marking takes: an answer is judged against one mark only.
  template <typename Apply>
  void Deliver(std::uint64_t sequence, AnswerClass cls, bool refusal, Apply&& apply) {
    std::lock_guard lock(mutex_);
    if (sequence <= mark_) {
      ++account_.late;
      return;
    }
    if (!Accepts(cls, refusal)) {
      ++account_.outOfClass;
      return;
    }
    if (!open_) {
      ++account_.surplus;
      return;
    }
    // A busy reply to an erase keeps the wait open for the answer that ends it.
    if (!(rule_ == AnswerRule::kUntilZero && refusal)) {
      open_ = false;
      ++account_.taken;
    }
    apply();
    if (!open_ && run_ != nullptr) ContinueRunLocked(refusal);
    Signal();
  }

 private:
  bool Accepts(AnswerClass cls, bool refusal) const;
  void MarkLocked(AnswerClass expected, AnswerRule rule);
  void Signal();
  // Under the lock: the wait of the run's latest request was completed by an answer.
  void ContinueRunLocked(bool refusal);
  void SendRunRequestLocked();
  // One sync request and its answer: false when its wait ran out (or the window is closing).
  enum class SyncResult { kAnswered, kTimedOut, kRefused, kClosed };
  SyncResult SyncOnce(bool byRead, int waitMs);

  CUpdaterContext& ctx_;
  mutable std::mutex mutex_;
  std::uint64_t mark_ = 0;  // the latest arrival when the request now waiting left
  AnswerClass expected_ = AnswerClass::kStatus;
  AnswerRule rule_ = AnswerRule::kOne;
  bool open_ = false;  // the request now waiting has not had its answer yet
  AnswerAccount account_;
  const RunRequest* run_ = nullptr;  // the run going on, or none
  std::size_t runCount_ = 0;
  RunState runState_;
  CClock::TimePoint runRequestSentAt_{};  // when the run's latest request left
  std::uint32_t syncReadAddress_ = 0;
  bool syncByRead_ = false;
};

}  // namespace orva
