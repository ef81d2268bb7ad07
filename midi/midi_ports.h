// CMidiInPort and CMidiOutPort: one host MIDI port each, opened by host index.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "midi/midi_system.h"
#include "protocol/clock.h"

namespace orva {

// The indices handed out by GetPortCount/GetPortName stay bound to the names they showed: Open
// finds a port again by that name when the host's indices have moved, and fails when it is gone,
// so a command never opens another device's port.
class CPortDirectory {
 public:
  void Refresh(std::vector<std::string> names);
  int Count() const;
  std::string Name(int index) const;
  // Where the name that index showed is in current now; none when it is gone or index is unknown.
  std::optional<std::size_t> Resolve(int index, const std::vector<std::string>& current) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

class CMidiInPort {
 public:
  static constexpr int kWaitMs = 100;

  struct Message {
    const std::uint8_t* data;
    std::size_t length;
    std::uint64_t sequence;  // arrival number, counting from 1 for the port's life
  };

  explicit CMidiInPort(std::shared_ptr<IMidiSystem> system, CClock clock = CClock());
  ~CMidiInPort();
  CMidiInPort(const CMidiInPort&) = delete;
  CMidiInPort& operator=(const CMidiInPort&) = delete;

  bool Open(int portIndex);
  void Close();
  bool IsOpen() const;
  int PortIndex() const;

  // Waits up to kWaitMs for a message and returns the oldest queued one, which stays queued and
  // valid until PopMessage. Returns at once whenever a message is queued.
  std::optional<Message> WaitMessage();
  void PopMessage();
  // Releases a WaitMessage that is waiting now, so that its thread can notice a stop request.
  void Wake();
  // Sequence number of the latest arrival.
  std::uint64_t LastArrival() const;
  std::size_t QueuedCount() const;

  int GetPortCount();
  std::string GetPortName(int index) const;

 private:
  void Append(const std::uint8_t* data, std::size_t length, bool moreFollows);

  std::shared_ptr<IMidiSystem> system_;
  CClock clock_;
  CPortDirectory directory_;
  mutable std::mutex connectionMutex_;
  std::unique_ptr<IMidiInConnection> connection_;
  int portIndex_ = 0;

  struct Entry {
    std::vector<std::uint8_t> bytes;
    std::uint64_t sequence;
  };
  mutable std::mutex queueMutex_;
  std::condition_variable dataEvent_;
  std::deque<Entry> messageQueue_;
  std::vector<Entry> staged_;  // the first messages of a batch still arriving
  std::uint64_t arrivals_ = 0;
  bool wake_ = false;
};

class CMidiOutPort {
 public:
  explicit CMidiOutPort(std::shared_ptr<IMidiSystem> system);
  ~CMidiOutPort();
  CMidiOutPort(const CMidiOutPort&) = delete;
  CMidiOutPort& operator=(const CMidiOutPort&) = delete;

  bool Open(int portIndex);
  void Close();
  bool IsOpen() const;
  // Sends one complete System Exclusive message. Sends from several threads are serialised. A
  // message that is not F0 … F7, or longer than the MIDI system carries, is refused.
  bool SendSysEx(const std::uint8_t* data, std::size_t length);
  // Wakes a send that waits for the MIDI system now, at once, and fails every later send until the
  // port is opened again. Close does this first.
  void Interrupt();
  // Sends refused because the port was closed at the time (a command reopens it while the receiver
  // may be answering the device).
  std::uint64_t SendsWhileClosed() const { return sendsWhileClosed_.load(); }

  int GetPortCount();
  std::string GetPortName(int index) const;

 private:
  std::shared_ptr<IMidiSystem> system_;
  CPortDirectory directory_;
  mutable std::mutex mutex_;  // guards connection_ and serialises sends
  std::shared_ptr<IMidiOutConnection> connection_;
  std::atomic<std::uint64_t> sendsWhileClosed_{0};
  std::mutex interruptMutex_;  // guards interruptible_, never held during a send
  std::shared_ptr<IMidiOutConnection> interruptible_;
  int portIndex_ = 0;
};

}  // namespace orva
