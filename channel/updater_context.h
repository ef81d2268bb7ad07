// The state that the window, the receiver and the one worker share, the single way out to the
// device (SendRequest), and the receiver that evaluates every message from the device.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "channel/request_channel.h"
#include "midi/midi_ports.h"
#include "protocol/auto_reset_event.h"
#include "protocol/clock.h"

namespace orva {

constexpr int kReplyStatusClosing = 255;
// The most one Read Memory brings back: a span of the content check.
constexpr std::size_t kReadBufferBytes = 4096;

class CUpdaterContext {
 public:
  explicit CUpdaterContext(std::shared_ptr<IMidiSystem> system, CClock clock = CClock());
  ~CUpdaterContext();
  CUpdaterContext(const CUpdaterContext&) = delete;
  CUpdaterContext& operator=(const CUpdaterContext&) = delete;

  const std::uint8_t* imageData = nullptr;
  std::uint32_t imageSize = 0;
  CMidiInPort inPort;
  CMidiOutPort outPort;
  CAutoResetEvent replyEvent;
  std::atomic<std::int32_t> replyStatus{0};
  std::atomic<std::int32_t> deviceFamily{0};
  std::atomic<std::int32_t> deviceModel{0};
  std::atomic<std::int32_t> busy{0};
  std::atomic<std::int32_t> receiverRunning{0};
  std::atomic<std::int32_t> resumePending{0};
  std::atomic<std::uint8_t> deviceId{0};
  std::atomic<std::int32_t> readCount{0};

  // Copies n bytes from the start of readBuffer; false when fewer than n are valid.
  bool CopyRead(std::uint8_t* out, std::size_t n);

  // Every request leaves through the channel, and every answer is accounted for there.
  CRequestChannel channel{*this};

  // --- Closing is a lasting state that every wait and pause checks.
  bool Closing() const { return closing_; }
  // Interruptible pause on the context's clock; false when the window is closing.
  bool Pause(int milliseconds);
  const CClock& Clock() const { return clock_; }

  // --- What the link cost so far, in milliseconds of the protocol's own scale: the waits that ran
  // out without an answer, and every pause taken. A production line reads the link's quality from
  // them; a benchmark takes them out of an update's time.
  struct LinkRecord {
    std::uint32_t requests = 0;
    std::uint32_t timeouts = 0;
    std::uint64_t timedOutMs = 0;
    std::uint64_t pausedMs = 0;
    std::uint32_t readBacks = 0;     // Read Memory requests of the content check after the write
    std::uint64_t bytesWritten = 0;  // bytes of the blocks acknowledged, each block once
    std::uint32_t blocksResent = 0;  // Write Blocks sent again, for any reason
  };
  LinkRecord Link() const {
    return {requests_, timeouts_, timedOutMs_, pausedMs_, readBacks_, bytesWritten_, blocksResent_};
  }
  void NoteRequest() { ++requests_; }
  void NoteBlockWritten(std::uint32_t length) { bytesWritten_ += length; }
  void NoteBlockResent() { ++blocksResent_; }
  void NoteReadBack() { ++readBacks_; }
  void NoteTimeout(int milliseconds) {
    ++timeouts_;
    timedOutMs_ += static_cast<std::uint64_t>(milliseconds);
  }

  // Sets receiverRunning and starts ReceiverMain on its own thread, above normal priority where the
  // system allows it.
  void StartReceiver();
  // The abort: stop and join the receiver, close both ports, then 255 and the signal, so that no
  // answer evaluated meanwhile can overwrite it.
  void Abort();

 private:
  friend class CReplyDispatcher;
  std::mutex readMutex_;
  std::array<std::uint8_t, kReadBufferBytes> readBuffer_{};
  std::atomic<bool> closing_{false};
  std::atomic<std::uint32_t> requests_{0};
  std::atomic<std::uint32_t> timeouts_{0};
  std::atomic<std::uint64_t> timedOutMs_{0};
  std::atomic<std::uint64_t> pausedMs_{0};
  std::atomic<std::uint32_t> readBacks_{0};
  std::atomic<std::uint64_t> bytesWritten_{0};
  std::atomic<std::uint32_t> blocksResent_{0};
  std::mutex pauseMutex_;
  std::condition_variable pauseCv_;
  CClock clock_;
  std::thread receiver_;
};

// Sends one complete message through outPort: 0 when sent, -1 when not.
int SendRequest(CUpdaterContext& ctx, const std::uint8_t* bytes, std::size_t length);
// One pass of the dispatcher: evaluates messages until the input port has none.
void DispatchReplies(CUpdaterContext& ctx);
// Evaluates one device message as the dispatcher does; sequence is its arrival number.
void EvaluateDeviceMessage(CUpdaterContext& ctx, const std::uint8_t* data, std::size_t length,
                           std::uint64_t sequence);
// Body of the receiver thread.
void ReceiverMain(CUpdaterContext& ctx);

}  // namespace orva
