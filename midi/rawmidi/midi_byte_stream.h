// A MIDI byte stream, as a raw MIDI device or a serial line carries it, cut into whole messages:
// System Exclusive from F0 to F7, channel and system common messages by their status (running
// status included), real-time bytes as messages of their own wherever they fall.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace orva {

class CMidiByteStream {
 public:
  using MessageSink = std::function<void(const std::uint8_t* data, std::size_t length)>;

  // System Exclusive messages longer than maxSysEx bytes are dropped whole.
  explicit CMidiByteStream(std::size_t maxSysEx = 65536) : maxSysEx_(maxSysEx) {}

  // Takes the next bytes of the stream; each message they complete goes to sink, in order.
  void Feed(const std::uint8_t* data, std::size_t length, const MessageSink& sink);

  // Messages lost: System Exclusive cut off by another status byte or too long, and data bytes
  // with no status to belong to.
  std::uint64_t Dropped() const { return dropped_; }

 private:
  void TakeStatus(std::uint8_t status, const MessageSink& sink);
  void TakeData(std::uint8_t data, const MessageSink& sink);

  const std::size_t maxSysEx_;
  std::vector<std::uint8_t> message_;
  bool inSysEx_ = false;
  bool sysExTooLong_ = false;
  std::uint8_t runningStatus_ = 0;  // 0: none
  std::size_t expected_ = 0;        // data bytes the message under way needs
  std::uint64_t dropped_ = 0;
};

}  // namespace orva
