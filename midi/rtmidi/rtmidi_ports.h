// What every RtMidi port of this process shares, the system's and the virtual ones: which of the
// library's systems are usable here, quiet error handling, and an input and an output that own
// their RtMidi object. Private to the RtMidi backend.
#pragma once

#include <rtmidi/RtMidi.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "midi/midi_system.h"
#include "protocol/clock.h"

namespace orva {

// True for a system RtMidi serves here: not JACK (the libjack backend serves it), and the ALSA
// sequencer only where this process may open /dev/snd/seq.
bool RtApiUsable(RtMidi::Api api);

// The name of the MIDI system api is ("ALSA"), as ports and virtual ports give it.
std::string RtSystemName(RtMidi::Api api);

// The longest System Exclusive message api carries whole to any port. On the ALSA sequencer RtMidi
// sends one as a single event, which the kernel copies into the receiving program's input pool:
// 200 cells of 28 bytes for a client that asks for no more (RtMidi cannot), and the event needs one
// cell besides its data, so 199 * 28 = 5,572 bytes. A longer one never reaches another program:
// the kernel refuses it, alsa-lib keeps it at the head of the sender's output buffer, and RtMidi,
// which does not look at that result, lets every later send fail behind it. Coming in, RtMidi joins
// the pieces of any length that a hardware port sends (events of 256 bytes).
std::size_t RtMaxSysExBytes(RtMidi::Api api);

// Takes RtMidi's errors instead of letting the library print them, and remembers that one came.
struct CRtErrorFlag {
  std::atomic<bool> raised{false};
  static void Callback(RtMidiError::Type type, const std::string& message, void* user);
};

// An RtMidi input of its own client, handing each message to a callback until destroyed.
class CRtInput {
 public:
  // A client clientName on api that keeps System Exclusive; throws RtMidiError when the client
  // cannot be created. No port is open yet.
  CRtInput(RtMidi::Api api, const std::string& clientName, MidiInputCallback callback);
  ~CRtInput();
  CRtInput(const CRtInput&) = delete;
  CRtInput& operator=(const CRtInput&) = delete;

  RtMidiIn& Midi() { return *midi_; }
  // True once the library reported an error (opening a port that is gone, say).
  bool ErrorRaised() const { return errors_.raised; }

 private:
  static void OnMessage(double, std::vector<unsigned char>* message, void* user);
  MidiInputCallback callback_;
  CRtErrorFlag errors_;
  std::unique_ptr<RtMidiIn> midi_;
};

// An RtMidi output of its own client.
class CRtOutput {
 public:
  // Throws RtMidiError when the client cannot be created. No port is open yet. Sends wait on clock.
  CRtOutput(RtMidi::Api api, const std::string& clientName, CClock clock = CClock());
  ~CRtOutput();
  CRtOutput(const CRtOutput&) = delete;
  CRtOutput& operator=(const CRtOutput&) = delete;

  RtMidiOut& Midi() { return *midi_; }
  bool ErrorRaised() const { return errors_.raised; }
  // Sends one message. The library's buffer may still hold earlier ones: while it is full the send
  // is repeated, every millisecond for at most kSendBoundMs. Sends from several threads take turns.
  // A message longer than RtMaxSysExBytes is refused at once.
  bool Send(const std::uint8_t* data, std::size_t length);
  // Ends a send that repeats now, at once, and makes every later one fail.
  void Interrupt();

 private:
  const std::size_t maxBytes_;
  CClock clock_;
  std::mutex sendMutex_;  // sends take turns
  std::mutex mutex_;      // interrupted_, and the pauses between tries
  std::condition_variable cv_;
  bool interrupted_ = false;
  CRtErrorFlag errors_;
  std::unique_ptr<RtMidiOut> midi_;
};

}  // namespace orva
