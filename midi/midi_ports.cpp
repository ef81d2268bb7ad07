/*
 * Connects one host MIDI input to a queue of System Exclusive messages, and one host MIDI output
 * to serialised sends. On input, the MIDI system's thread appends, while a reader waits, uses the
 * head entry and then pops it. Each port guards its connection with one mutex and keeps a second
 * for what must go on meanwhile: the queue on input, the interrupt handle on output.
 */
#include "midi/midi_ports.h"

namespace orva {

// --- input ---------------------------------------------------------------------------------------

CMidiInPort::CMidiInPort(std::shared_ptr<IMidiSystem> system, CClock clock)
    : system_(std::move(system)), clock_(std::move(clock)) {}

// The callback holds a bare this, and connection_ is declared ahead of the queue, so it would be
// destroyed after it. Closing here ends the callbacks while the queue still exists.
CMidiInPort::~CMidiInPort() { Close(); }

bool CMidiInPort::Open(const MidiPort& port) {
  std::lock_guard lock(connectionMutex_);
  if (connection_) return true;
  port_ = port;
  connection_ = system_->OpenInput(
      port, [this](const std::uint8_t* d, std::size_t n, bool more) { Append(d, n, more); });
  return connection_ != nullptr;
}

void CMidiInPort::Close() {
  std::unique_ptr<IMidiInConnection> closing;
  {
    std::lock_guard lock(connectionMutex_);
    closing = std::move(connection_);
  }
  // Destroyed outside the lock: the destructor waits for a callback that may be appending now.
  closing.reset();
}

bool CMidiInPort::IsOpen() const {
  std::lock_guard lock(connectionMutex_);
  return connection_ != nullptr;
}

MidiPort CMidiInPort::Port() const {
  std::lock_guard lock(connectionMutex_);
  return port_;
}

void CMidiInPort::Append(const std::uint8_t* data, std::size_t length, bool moreFollows) {
  {
    std::lock_guard lock(queueMutex_);
    // Only System Exclusive reaches the queue; some systems still deliver channel messages.
    if (length != 0 && data[0] == 0xF0) {
      staged_.push_back(Entry{std::vector<std::uint8_t>(data, data + length), ++arrivals_});
    }
    // Tested for skipped messages too: when a batch of F0, F0, 90 ends, the 90 is not stored but
    // still moves the two staged entries to the queue.
    if (moreFollows || staged_.empty()) return;
    for (auto& e : staged_) messageQueue_.push_back(std::move(e));
    staged_.clear();
  }
  dataEvent_.notify_all();
}

std::optional<CMidiInPort::Message> CMidiInPort::WaitMessage() {
  std::unique_lock lock(queueMutex_);
  const auto ready = [&] { return !messageQueue_.empty() || wake_; };
  if (unlimitedOnManualClock_ && clock_.IsManual())
    clock_.Wait(lock, dataEvent_, ready);
  else
    clock_.WaitFor(lock, dataEvent_, kWaitMs, ready);
  // Cleared whether or not a message is returned, so one Wake ends at most one wait. A Wake that
  // came before the wait ends it at once.
  wake_ = false;
  if (messageQueue_.empty()) return std::nullopt;
  // The pointer handed out stays good while Append runs, since push_back on a deque moves no
  // existing element.
  const Entry& head = messageQueue_.front();
  return Message{head.bytes.data(), head.bytes.size(), head.sequence};
}

void CMidiInPort::WaitWithoutLimitOnManualClock() {
  std::lock_guard lock(queueMutex_);
  unlimitedOnManualClock_ = true;
}

void CMidiInPort::PopMessage() {
  std::lock_guard lock(queueMutex_);
  if (!messageQueue_.empty()) messageQueue_.pop_front();
}

void CMidiInPort::Wake() {
  {
    std::lock_guard lock(queueMutex_);
    wake_ = true;
  }
  dataEvent_.notify_all();
}

std::uint64_t CMidiInPort::LastArrival() const {
  std::lock_guard lock(queueMutex_);
  return arrivals_;
}

std::size_t CMidiInPort::QueuedCount() const {
  std::lock_guard lock(queueMutex_);
  return messageQueue_.size();
}

// --- output --------------------------------------------------------------------------------------

CMidiOutPort::CMidiOutPort(std::shared_ptr<IMidiSystem> system) : system_(std::move(system)) {}

CMidiOutPort::~CMidiOutPort() { Close(); }

bool CMidiOutPort::Open(const MidiPort& port) {
  std::lock_guard lock(mutex_);
  if (connection_) {
    if (port == port_) return true;
    {
      std::lock_guard interruptLock(interruptMutex_);
      // Dropped first, so that the reset of connection_ closes the old port before the new one
      // opens, unless an Interrupt still holds its copy.
      interruptible_.reset();
    }
    connection_.reset();
  }
  port_ = port;
  connection_ = system_->OpenOutput(port);
  std::lock_guard interruptLock(interruptMutex_);
  interruptible_ = connection_;
  return connection_ != nullptr;
}

void CMidiOutPort::Interrupt() {
  std::shared_ptr<IMidiOutConnection> connection;
  {
    std::lock_guard lock(interruptMutex_);
    // The copy keeps the connection alive through the call below, even if Close drops both members
    // meanwhile. Taking mutex_ here would wait for the very send that is to be interrupted.
    connection = interruptible_;
  }
  if (connection) connection->Interrupt();
}

void CMidiOutPort::Close() {
  // A send that waits for room would keep the lock for its whole bound.
  Interrupt();
  std::lock_guard lock(mutex_);
  {
    std::lock_guard interruptLock(interruptMutex_);
    interruptible_.reset();
  }
  connection_.reset();
}

bool CMidiOutPort::IsOpen() const {
  std::lock_guard lock(mutex_);
  return connection_ != nullptr;
}

bool CMidiOutPort::SendSysEx(const std::uint8_t* data, std::size_t length) {
  // F0 F7 is the shortest message that passes. These refusals come before the lock and leave
  // sendsWhileClosed_ alone.
  if (data == nullptr || length < 2 || data[0] != 0xF0 || data[length - 1] != 0xF7) return false;
  if (length > system_->MaxSysExBytes()) return false;
  std::lock_guard lock(mutex_);
  if (!connection_) {
    ++sendsWhileClosed_;
    return false;
  }
  return connection_->Send(data, length);
}

}  // namespace orva
