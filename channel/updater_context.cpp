#include "channel/updater_context.h"

#include <cstring>
#include <utility>

#include "protocol/messages.h"
#include "protocol/sysex_codec.h"
#include "protocol/thread_priority.h"

namespace orva {

CUpdaterContext::CUpdaterContext(std::shared_ptr<IMidiSystem> system, CClock clock)
    : inPort(system, clock), outPort(std::move(system)), clock_(std::move(clock)) {}

CUpdaterContext::~CUpdaterContext() {
  receiverRunning = 0;
  inPort.Wake();
  outPort.Interrupt();  // the receiver may be sending an automatic answer into a stalled system
  if (receiver_.joinable()) receiver_.join();
}

bool CUpdaterContext::CopyRead(std::uint8_t* out, std::size_t n) {
  std::lock_guard lock(readMutex_);
  if (readCount < 0 || static_cast<std::size_t>(readCount) < n) return false;
  std::memcpy(out, readBuffer_.data(), n);
  return true;
}

bool CUpdaterContext::Pause(int milliseconds) {
  pausedMs_ += static_cast<std::uint64_t>(milliseconds);
  std::unique_lock lock(pauseMutex_);
  return !clock_.WaitFor(lock, pauseCv_, milliseconds, [&] { return closing_.load(); });
}

void CUpdaterContext::StartReceiver() {
  if (receiver_.joinable()) return;
  receiverRunning = 1;
  receiver_ = std::thread([this, participant = clock_.Join()] {
    RaiseThreadPriority();
    ReceiverMain(*this);
  });
}

void CUpdaterContext::Abort() {
  {
    std::lock_guard lock(pauseMutex_);
    closing_ = true;
  }
  pauseCv_.notify_all();
  receiverRunning = 0;
  inPort.Wake();
  outPort.Interrupt();  // the receiver may be sending an automatic answer into a stalled system
  if (receiver_.joinable() && receiver_.get_id() != std::this_thread::get_id()) receiver_.join();
  outPort.Close();
  inPort.Close();
  replyStatus = kReplyStatusClosing;
  replyEvent.Set();
}

int SendRequest(CUpdaterContext& ctx, const std::uint8_t* bytes, std::size_t length) {
  return ctx.outPort.SendSysEx(bytes, length) ? 0 : -1;
}

// The receiver's evaluation of what the device sends; a friend of the context, for its read buffer.
class CReplyDispatcher {
 public:
  // The data of a Memory Data Reply, appended to readBuffer after readCount; the status it gives.
  static std::int32_t ReadData(CUpdaterContext& ctx, const DeviceMessage& m) {
    if (m.truncated || !m.memoryReadEcho) return 1;
    std::lock_guard lock(ctx.readMutex_);
    const auto at = static_cast<std::size_t>(ctx.readCount.load());
    // A reply whose data would not fit after readCount is a failed read.
    if (at > kReadBufferBytes || m.dataCount > kReadBufferBytes - at) return 1;
    UnpackSeptets(ctx.readBuffer_.data() + at, m.packed, PackedLength(m.dataCount));
    if (ComputeCrc32(ctx.readBuffer_.data() + at, m.dataCount) != m.crc) return 1;
    ctx.readCount += static_cast<std::int32_t>(m.dataCount);
    return 0;
  }

  static void Evaluate(CUpdaterContext& ctx, const CMidiInPort::Message& msg) {
    const DeviceMessage m = ParseDeviceMessage(msg.data, msg.length);
    // Automatic answers first: they are never stale.
    if (m.kind == DeviceMessageKind::kDeviceNotification) {
      std::uint8_t ack[8];
      const std::size_t n = BuildAcknowledge(ack, ctx.deviceId);
      (void)SendRequest(ctx, ack, n);
      return;
    }
    if (m.kind == DeviceMessageKind::kIdentityRequest) {
      (void)SendRequest(ctx, kHostIdentityReplyMessage.data(), kHostIdentityReplyMessage.size());
      return;
    }
    CRequestChannel& channel = ctx.channel;
    switch (m.kind) {
      case DeviceMessageKind::kStatusReply: {
        const bool refusal = m.truncated || m.status != 0;
        channel.Deliver(msg.sequence, AnswerClass::kStatus, refusal, 0,
                        [&] { ctx.replyStatus = m.truncated ? 1 : m.status; });
        break;
      }
      case DeviceMessageKind::kSuccessReply:
      case DeviceMessageKind::kInfoReply:
        channel.Deliver(msg.sequence, AnswerClass::kStatus, false, 0, [&] { ctx.replyStatus = 0; });
        break;
      case DeviceMessageKind::kMemoryDataReply:
        // Only a reply of data that names its count answers a read (the count names the read).
        channel.Deliver(msg.sequence, AnswerClass::kMemoryData, false, m.dataCount,
                        [&] { ctx.replyStatus = ReadData(ctx, m); });
        break;
      case DeviceMessageKind::kIdentityReply:
        channel.Deliver(msg.sequence, AnswerClass::kIdentity, false, 0, [&] {
          if (m.truncated) {
            ctx.replyStatus = 1;
            return;
          }
          ctx.deviceFamily = static_cast<std::int32_t>(m.family);
          ctx.deviceModel = static_cast<std::int32_t>(m.model);
          ctx.replyStatus = 0;
        });
        break;
      default:
        break;
    }
  }
};

void EvaluateDeviceMessage(CUpdaterContext& ctx, const std::uint8_t* data, std::size_t length,
                           std::uint64_t sequence) {
  CReplyDispatcher::Evaluate(ctx, CMidiInPort::Message{data, length, sequence});
}

void DispatchReplies(CUpdaterContext& ctx) {
  while (ctx.receiverRunning != 0) {
    const auto msg = ctx.inPort.WaitMessage();
    if (!msg) return;
    CReplyDispatcher::Evaluate(ctx, *msg);
    ctx.inPort.PopMessage();
  }
}

void ReceiverMain(CUpdaterContext& ctx) {
  while (ctx.receiverRunning != 0) DispatchReplies(ctx);
}

}  // namespace orva
