#include "midi/rawmidi/midi_byte_stream.h"

namespace orva {
namespace {

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSysExEnd = 0xF7;

// Data bytes that follow a status byte: channel messages by their kind, system common by its
// number; 0 for the messages that are whole in their status byte.
std::size_t DataBytes(std::uint8_t status) {
  switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
      return 1;
    case 0xF0:
      break;
    default:
      return 2;
  }
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 1;
    case 0xF2:
      return 2;
    default:
      return 0;  // F6, and the undefined F4 and F5
  }
}

}  // namespace

void CMidiByteStream::Feed(const std::uint8_t* data, std::size_t length, const MessageSink& sink) {
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t byte = data[i];
    if (byte >= 0xF8) {
      sink(&byte, 1);  // real time: between the bytes of any message, which goes on around it
    } else if (byte & 0x80) {
      TakeStatus(byte, sink);
    } else {
      TakeData(byte, sink);
    }
  }
}

void CMidiByteStream::TakeStatus(std::uint8_t status, const MessageSink& sink) {
  if (inSysEx_) {
    inSysEx_ = false;
    if (status == kSysExEnd && !sysExTooLong_) {
      message_.push_back(status);
      sink(message_.data(), message_.size());
      message_.clear();
      return;
    }
    ++dropped_;  // cut off by another status, or longer than allowed
    message_.clear();
    if (status == kSysExEnd) return;
  } else if (!message_.empty()) {
    ++dropped_;  // a message that still lacked data bytes
    message_.clear();
  }
  if (status == kSysExEnd) return;  // an end with no start
  message_.push_back(status);
  if (status == kSysExStart) {
    inSysEx_ = true;
    sysExTooLong_ = false;
    runningStatus_ = 0;
    return;
  }
  // Channel messages set the running status; system common messages clear it.
  runningStatus_ = status < 0xF0 ? status : 0;
  expected_ = DataBytes(status);
  if (expected_ == 0) {
    sink(message_.data(), message_.size());
    message_.clear();
  }
}

void CMidiByteStream::TakeData(std::uint8_t data, const MessageSink& sink) {
  if (inSysEx_) {
    if (message_.size() + 1 >= maxSysEx_) {
      sysExTooLong_ = true;  // kept short until its end, then dropped
      return;
    }
    message_.push_back(data);
    return;
  }
  if (message_.empty()) {
    if (runningStatus_ == 0) {
      ++dropped_;
      return;
    }
    message_.push_back(runningStatus_);
    expected_ = DataBytes(runningStatus_);
  }
  message_.push_back(data);
  if (message_.size() == expected_ + 1) {
    sink(message_.data(), message_.size());
    message_.clear();
  }
}

}  // namespace orva
