// The host's MIDI systems behind one small interface. Each backend lives in a folder of its own:
// jack/ (libjack), rtmidi/ (the ALSA sequencer through RtMidi), winmm/ (Windows' multimedia API)
// and loopback/ (in memory, for tests and for running the simulator in-process).
// midi_systems.cpp joins the host's real ones on Linux; midi_systems_win.cpp is WinMM on Windows.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "midi/bounded_open.h"

namespace orva {

// The longest System Exclusive message the updater exchanges is a Memory Data Reply to a Read
// Memory of the most data one request may ask for (16,383 bytes: 18,740 in all), or a Write Block
// of as much (18,742). The MIDI systems built here carry this much whole in both directions, or
// say in MaxSysExBytes why they carry less.
inline constexpr std::size_t kLongestSysExBytes = 20480;

// Called with one complete incoming message, on the MIDI system's own thread. moreFollows is true
// for every message of a batch that arrived together but the last, so that a reader can make the
// batch visible at once; a receiver that takes messages one by one ignores it.
using MidiInputCallback = std::function<void(const std::uint8_t* data, std::size_t length, bool moreFollows)>;

// How soon after a cycle's incoming messages were handed to this process it queued its next message:
// a histogram of microseconds, from the moment the MIDI system's delivering thread took them, finer
// where a period of a server at period 32 (667 us) is decided. A request that is queued within the
// gap before the output's next cycle costs the link no period.
struct PaceHistogram {
  static constexpr std::size_t kFineBuckets = 40;                             // 5 us each, up to 200 us
  static constexpr std::size_t kCoarseBuckets = 72;                           // 25 us each, up to 2,000 us
  static constexpr std::size_t kBuckets = kFineBuckets + kCoarseBuckets + 1;  // and one for the rest
  std::array<std::uint64_t, kBuckets> counts{};

  static std::size_t BucketOf(std::uint64_t us) {
    if (us < kFineBuckets * 5) return static_cast<std::size_t>(us / 5);
    const std::uint64_t coarse = (us - kFineBuckets * 5) / 25;
    return coarse < kCoarseBuckets ? kFineBuckets + static_cast<std::size_t>(coarse) : kBuckets - 1;
  }
  // The upper edge of bucket i in microseconds; the last bucket's is its lower one.
  static std::uint64_t EdgeOf(std::size_t i) {
    if (i < kFineBuckets) return (i + 1) * 5;
    return kFineBuckets * 5 + (std::min<std::uint64_t>(i, kBuckets - 2) - kFineBuckets + 1) * 25;
  }
  void Add(std::uint64_t us) { ++counts[BucketOf(us)]; }
  std::uint64_t Samples() const {
    std::uint64_t n = 0;
    for (const std::uint64_t c : counts) n += c;
    return n;
  }
  // The least edge under which at least the fraction q of the samples lie; 0 without samples.
  std::uint64_t Quantile(double q) const {
    const std::uint64_t n = Samples();
    if (n == 0) return 0;
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      below += counts[i];
      if (static_cast<double>(below) >= q * static_cast<double>(n)) return EdgeOf(i);
    }
    return EdgeOf(kBuckets - 1);
  }
  PaceHistogram& operator+=(const PaceHistogram& o) {
    for (std::size_t i = 0; i < kBuckets; ++i) counts[i] += o.counts[i];
    return *this;
  }
};

// What a MIDI system's ports carried, so that a lost message can be placed: in this process, in
// the MIDI server, or in the peer. Backends count what they can see; the rest stays 0.
struct MidiLinkCounters {
  std::uint64_t queued = 0;    // messages taken for sending
  std::uint64_t written = 0;   // of those, written into a cycle of the server
  std::uint64_t received = 0;  // complete messages read from the server and handed on
  std::uint64_t dropped = 0;   // lost in this process: no room on the way in, or too long for a cycle
  std::uint64_t refused = 0;   // sends that failed: no room within the bound, or the port closing
  std::uint64_t unavailableBuffers = 0;  // cycles in which the server gave no buffer for an output
  std::uint64_t xruns = 0;               // cycles the server reported as late
  std::uint64_t lostByServer = 0;        // events the server lost before this process read them
  PaceHistogram answerToSend;            // where a backend measures it (JACK): see PaceHistogram
  MidiLinkCounters& operator+=(const MidiLinkCounters& o) {
    queued += o.queued;
    written += o.written;
    received += o.received;
    dropped += o.dropped;
    refused += o.refused;
    unavailableBuffers += o.unavailableBuffers;
    xruns += o.xruns;
    lostByServer += o.lostByServer;
    answerToSend += o.answerToSend;
    return *this;
  }
};

// An open input. Destroying it closes the port; no callback runs once the destructor returned.
class IMidiInConnection {
 public:
  virtual ~IMidiInConnection() = default;
};

// An open output. Send hands one complete message to the MIDI system and returns once the caller's
// buffer may be reused; false when the message was not taken.
class IMidiOutConnection {
 public:
  virtual ~IMidiOutConnection() = default;
  [[nodiscard]] virtual bool Send(const std::uint8_t* data, std::size_t length) = 0;
  // Wakes a Send that waits for room now, at once, and makes later sends fail. Any thread may call
  // it, while another sends.
  virtual void Interrupt() {}
};

// A pair of virtual ports that other programs connect to, on a client of their own: an input "in"
// that others send to and an output "out" that they receive from. Destroying it closes both; no
// callback runs once the destructor returned.
class IMidiVirtualPorts {
 public:
  virtual ~IMidiVirtualPorts() = default;
  // Sends one complete message through "out"; false when it was not taken.
  [[nodiscard]] virtual bool Send(const std::uint8_t* data, std::size_t length) = 0;
  // The MIDI system that hosts the ports ("JACK", "ALSA").
  virtual std::string SystemName() const = 0;
  // What the ports carried, where the system counts it.
  virtual MidiLinkCounters Counters() const { return {}; }
};

// One port of the host, as a MIDI system lists it and opens it again: the system that hosts it
// ("JACK", "ALSA", "WinMM", "loopback") and the name it bears there (a JACK port's full name,
// "client:port"). A port is known by this value alone; no number of a list outlives the list.
struct MidiPort {
  MidiPort() = default;
  MidiPort(std::string systemName, std::string portName)
      : system(std::move(systemName)), name(std::move(portName)) {}
  std::string system;
  std::string name;
  // The other names the system gives the port (a JACK port's aliases).
  std::vector<std::string> aliases;
  // For a port of the ALSA sequencer that a JACK bridge mirrors: the bridge's port, the way to the
  // same device while a JACK driver holds it and the ALSA port cannot be opened. Not part of the
  // port's identity.
  std::shared_ptr<const MidiPort> twin;
  friend bool operator==(const MidiPort& a, const MidiPort& b) {
    return a.system == b.system && a.name == b.name;
  }
  friend bool operator!=(const MidiPort& a, const MidiPort& b) { return !(a == b); }
};

// The host's ports at one moment, inputs and outputs, each in host order.
struct MidiPortList {
  std::vector<MidiPort> inputs;
  std::vector<MidiPort> outputs;
  friend bool operator==(const MidiPortList& a, const MidiPortList& b) {
    return a.inputs == b.inputs && a.outputs == b.outputs;
  }
  friend bool operator!=(const MidiPortList& a, const MidiPortList& b) { return !(a == b); }
};

// What a person sees of port, and what discovery looks for the device's name in: its name, and for
// a bridge that names the device only in an alias (jackd2 -X seq), the device's port after it:
// "system:midi_capture_1 (ORVA T9 MIDI 1)".
std::string ShownName(const MidiPort& port);

// The shown names of ports, in their order.
std::vector<std::string> PortNames(const std::vector<MidiPort>& ports);

class IMidiSystem {
 public:
  virtual ~IMidiSystem() = default;
  // The host's ports in host order, without this process's own ports.
  virtual std::vector<MidiPort> InputPorts() = 0;
  virtual std::vector<MidiPort> OutputPorts() = 0;
  // Opens port while the system still has it; nullptr when it is gone or the system refuses. Never
  // opens another port in its place.
  [[nodiscard]] virtual std::unique_ptr<IMidiInConnection> OpenInput(const MidiPort& port,
                                                                     MidiInputCallback callback) = 0;
  [[nodiscard]] virtual std::unique_ptr<IMidiOutConnection> OpenOutput(const MidiPort& port) = 0;
  // The longest message the system carries whole, in either direction. A longer one is refused
  // where the system can tell (Send returns false), and never handed on cut.
  virtual std::size_t MaxSysExBytes() const = 0;

  // Looks again for MIDI systems that were not running before (a JACK server started later).
  virtual void Rescan() {}
  // onChange runs, on a thread of the MIDI system, soon after ports came, went or were renamed.
  // Returns true when these notices cover every port listed; false when the caller must also look
  // now and then. An empty function ends the notices; no call is running once that returned.
  // By value: an override keeps the function it is given.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  virtual bool SetChangeListener(std::function<void()> /*onChange*/) { return false; }
  // Everything the system's ports carried since it was created (virtual ports count apart).
  virtual MidiLinkCounters Counters() const { return {}; }
  // True while a system is still being opened past its bound (a server that has not answered
  // yet): its ports are not listed until it answers, and a change is announced then.
  virtual bool Opening() const { return false; }
  // Empty while a MIDI system is reachable; else what was tried, for the person to start one.
  virtual std::string Unreachable() const { return {}; }

  // Opens a pair of virtual ports on a client named clientName, onReceive taking what arrives at
  // "in". nullptr, with error set, when the system cannot host them.
  // onReceive by value: an override keeps it.
  [[nodiscard]] virtual std::unique_ptr<IMidiVirtualPorts> OpenVirtualPorts(
      const std::string& clientName,
      MidiInputCallback /*onReceive*/,  // NOLINT(performance-unnecessary-value-param)
      std::string* error) {
    (void)clientName;
    *error = "this MIDI system offers no virtual ports";
    return nullptr;
  }
};

// When CreateMidiSystem opens its own clients of the MIDI servers: at once, or on the first call
// that needs them. A program that only offers virtual ports (the simulator, a through port) then
// adds no client to a server but the ports' own.
enum class MidiSystemOpen { kNow, kOnFirstUse };

// The host's MIDI systems: on Linux a reachable JACK server through libjack, the others through
// RtMidi (midi_systems.cpp); on Windows WinMM (midi_systems_win.cpp).
// clientName names this process's clients; it must not contain the device name. Virtual ports go
// to a JACK server when one is reachable, else to the ALSA sequencer. A server that has not
// answered a new client within openBoundMs is absent for now (midi/bounded_open.h).
std::shared_ptr<IMidiSystem> CreateMidiSystem(const std::string& clientName,
                                              MidiSystemOpen open = MidiSystemOpen::kNow,
                                              int openBoundMs = kOpenBoundMs);

// Both of system's lists, read once: what discovery, the port watcher and the listing all read.
MidiPortList ListPorts(IMidiSystem& system);

}  // namespace orva
