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
// Memory of the same byte count, and a Status, Success or Info Reply every other request.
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
  // the receiver, then sends it: SendRequest's result. A Read Memory names the byte count it asks
  // for: only a Memory Data Reply of that count answers it.
  int Send(const std::uint8_t* bytes, std::size_t length, AnswerClass expected,
           AnswerRule rule = AnswerRule::kOne, std::uint32_t readBytes = 0);
  // Marks a wait without sending anything: for answers still owed to earlier requests, and for a
  // request sent some other way.
  void Expect(AnswerClass expected, AnswerRule rule = AnswerRule::kOne, std::uint32_t readBytes = 0);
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

  // --- The proof. A stretch of requests begins in step with the device: right after a sync whose
  // answer came, so that everything the device answered before has arrived (BeginStretch). It is
  // proven when a sync sent after it is answered, every request of the stretch had exactly one
  // answer of its class and no wait ran out, and nothing came surplus, late or out of class up to
  // the sync's answer (Prove). The device answers in order, so the sync's answer comes after every
  // answer it gave before it: nothing that belongs to the stretch is still on its way.
  //
  // The sync is an Identity Request. When one goes unanswered, a Read Memory of the boot tag syncs
  // that stretch in its place; a device that leaves kIdentityMissesForReadSync Identity Requests in a
  // row unanswered (some do in update mode) is synced by that read from then on. The read asks for
  // kSyncReadBytes, a count no read of a stretch asks for, and its reply must carry the tag read
  // before the update: a reply owed to another read can never pass for it.
  static constexpr int kIdentityMissesForReadSync = 2;
  static constexpr std::uint32_t kSyncReadBytes = 4;
  // Syncs that BeginStretch tries before it gives up on a device that answers none.
  static constexpr int kStartSyncTries = 3;
  enum class Proof { kProven, kDoubt, kClosed };
  // The account a stretch starts from. Syncs first (up to kStartSyncTries, each with waitMs) unless
  // the last request was a sync that its answer completed. kDoubt when no sync was answered.
  Proof BeginStretch(int waitMs, AnswerAccount* since);
  Proof Prove(const AnswerAccount& since, int waitMs);
  // The read that syncs in place of an unanswered Identity Request: kSyncReadBytes at address, whose
  // reply must carry tag. Without it, only Identity Requests sync.
  void SetSyncRead(std::uint32_t address, const std::uint8_t (&tag)[kSyncReadBytes]);
  // Whether syncs are reads from now on (the device left Identity Requests unanswered in a row).
  bool SyncsByRead() const { return syncByRead_; }
  // A new command: Identity Requests sync again, no read does until SetSyncRead, and the first
  // stretch begins with a sync.
  void ResetSync();
  // The class of the answer that completed the last wait.
  AnswerClass TakenClass() const;

  // --- The receiver's side. An answer of class cls, the sequence-th to arrive on the input port,
  // with refusal set for a non-zero (or cut short) Status Reply, and for a Memory Data Reply the
  // byte count it says it carries (0 when it says none: no read asks for 0 bytes). When it completes the wait
  // of the request now waiting, apply runs and the wait is released, all under the lock that marking takes:
  // an answer is judged against one mark only.
  template <typename Apply>
  void Deliver(std::uint64_t sequence, AnswerClass cls, bool refusal, std::uint32_t dataCount,
               Apply&& apply) {
    std::lock_guard lock(mutex_);
    if (sequence <= mark_) {
      ++account_.late;
      return;
    }
    if (!Accepts(cls, refusal, dataCount)) {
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
    takenClass_ = cls;
    apply();
    if (!open_ && run_ != nullptr) ContinueRunLocked(refusal);
    Signal();
  }

 private:
  bool Accepts(AnswerClass cls, bool refusal, std::uint32_t dataCount) const;
  void MarkLocked(AnswerClass expected, AnswerRule rule, std::uint32_t readBytes);
  void Signal();
  // Under the lock: the wait of the run's latest request was completed by an answer.
  void ContinueRunLocked(bool refusal);
  void SendRunRequestLocked();
  // One sync request and its answer.
  enum class SyncResult { kAnswered, kTimedOut, kRefused, kClosed };
  SyncResult SyncOnce(bool byRead, int waitMs);
  // A sync as the device takes it: an Identity Request, and in its place for this stretch the read
  // when it goes unanswered; the read alone once Identity Requests went unanswered in a row. Leaves
  // the channel in step when answered.
  SyncResult Sync(int waitMs);

  CUpdaterContext& ctx_;
  mutable std::mutex mutex_;
  std::uint64_t mark_ = 0;  // the latest arrival when the request now waiting left
  AnswerClass expected_ = AnswerClass::kStatus;
  AnswerRule rule_ = AnswerRule::kOne;
  std::uint32_t readBytes_ = 0;  // the byte count of the read now waiting
  bool open_ = false;            // the request now waiting has not had its answer yet
  AnswerClass takenClass_ = AnswerClass::kStatus;
  AnswerAccount account_;
  const RunRequest* run_ = nullptr;  // the run going on, or none
  std::size_t runCount_ = 0;
  RunState runState_;
  CClock::TimePoint runRequestSentAt_{};  // when the run's latest request left
  std::uint32_t syncReadAddress_ = 0;     // 0: no read syncs
  std::uint8_t syncReadTag_[kSyncReadBytes] = {};
  int identityMisses_ = 0;  // Identity syncs unanswered in a row
  bool syncByRead_ = false;
  // The last request was a sync that its answer completed: a stretch may begin.
  bool inStep_ = false;
};

}  // namespace orva
