// A record of every MIDI message a process sends and receives, for support: one line per message
// with the time since the trace began, its direction and its bytes in hex. Off unless asked for.
//
// Recording copies the message into a buffer under a short lock; a thread of the trace formats and
// writes it to the file, so the per-block path never waits for the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/midi_system.h"

namespace orva {

class CMidiTrace {
 public:
  enum class Direction : std::uint8_t { kIn, kOut, kOutRefused };

  // Creates or truncates path. nullptr, with error set to the system's reason, when it cannot.
  static std::shared_ptr<CMidiTrace> Open(const std::string& path, std::string* error);
  // Writes what is recorded and closes the file.
  ~CMidiTrace();
  CMidiTrace(const CMidiTrace&) = delete;
  CMidiTrace& operator=(const CMidiTrace&) = delete;

  void Record(Direction direction, const std::uint8_t* data, std::size_t length);
  // Messages left out because the writer fell more than kMaxPendingBytes behind.
  std::uint64_t Dropped() const;
  // Waits until everything recorded so far is in the file; false when writing it failed.
  bool Flush();

  static constexpr std::size_t kMaxPendingBytes = 64u << 20;

 private:
  explicit CMidiTrace(std::FILE* file);
  void WriterMain();
  void WriteRecords(const std::vector<std::uint8_t>& records);

  std::FILE* const file_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  std::condition_variable wake_, written_;
  std::vector<std::uint8_t> pending_;  // records: elapsed ns (8), direction (1), length (4), bytes
  std::uint64_t recorded_ = 0, done_ = 0, dropped_ = 0, droppedNoted_ = 0;
  bool stopping_ = false, failed_ = false;
  std::thread writer_;
};

// system with every message of its connections recorded in trace. Virtual ports are not traced.
std::shared_ptr<IMidiSystem> TraceMidiSystem(std::shared_ptr<IMidiSystem> system,
                                             std::shared_ptr<CMidiTrace> trace);

}  // namespace orva
