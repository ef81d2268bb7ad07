// CMidiInPort and CMidiOutPort: one host MIDI port each, opened by the port's value (MidiPort).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "midi/midi_system.h"
#include "protocol/clock.h"

namespace orva {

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

  // Opens port, unless a port is open already: the input stays on the port it has. False when the
  // system no longer has port.
  bool Open(const MidiPort& port);
  void Close();
  bool IsOpen() const;
  // The port opened last.
  MidiPort Port() const;

  // Waits up to kWaitMs for a message and returns the oldest queued one, which stays queued and
  // valid until PopMessage. Returns at once whenever a message is queued.
  std::optional<Message> WaitMessage();
  // On a manual clock, WaitMessage then waits for a message or Wake() alone, without kWaitMs. Each
  // of those waits ends in a step of the clock that wakes every thread on it, and for a test that
  // drives whole updates to their end they were most of its cost, with nothing waiting on them:
  // every stop of the receiver wakes its wait. A real clock always keeps kWaitMs.
  void WaitWithoutLimitOnManualClock();
  void PopMessage();
  // Releases a WaitMessage that is waiting now, so that its thread can notice a stop request.
  void Wake();
  // Sequence number of the latest arrival.
  std::uint64_t LastArrival() const;
  std::size_t QueuedCount() const;

 private:
  void Append(const std::uint8_t* data, std::size_t length, bool moreFollows);

  std::shared_ptr<IMidiSystem> system_;
  CClock clock_;
  mutable std::mutex connectionMutex_;
  std::unique_ptr<IMidiInConnection> connection_;
  MidiPort port_;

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
  bool unlimitedOnManualClock_ = false;
};

class CMidiOutPort {
 public:
  explicit CMidiOutPort(std::shared_ptr<IMidiSystem> system);
  ~CMidiOutPort();
  CMidiOutPort(const CMidiOutPort&) = delete;
  CMidiOutPort& operator=(const CMidiOutPort&) = delete;

  // Opens port; an open port stays open when it is port, and is closed first when it is another.
  // False when the system no longer has port.
  bool Open(const MidiPort& port);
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

 private:
  std::shared_ptr<IMidiSystem> system_;
  mutable std::mutex mutex_;  // guards connection_ and serialises sends
  std::shared_ptr<IMidiOutConnection> connection_;
  std::atomic<std::uint64_t> sendsWhileClosed_{0};
  std::mutex interruptMutex_;  // guards interruptible_, never held during a send
  std::shared_ptr<IMidiOutConnection> interruptible_;
  MidiPort port_;
};

}  // namespace orva
