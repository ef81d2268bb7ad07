// The host's MIDI systems behind one small interface: a real backend (RtMidi) and an in-memory
// loopback for tests and for running the simulator in-process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orva {

// Called with one complete incoming message, on the MIDI system's own thread.
using MidiReceiveCallback = std::function<void(const std::uint8_t* data, std::size_t length)>;
// The host side of an input: moreFollows is true for every message of a batch that arrived together
// but the last, so that the batch becomes visible to the reader at once.
using MidiInputCallback = std::function<void(const std::uint8_t* data, std::size_t length, bool moreFollows)>;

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
};

class IMidiSystem {
 public:
  virtual ~IMidiSystem() = default;
  // Names of the host's ports in host-index order, without this process's own ports.
  virtual std::vector<std::string> InputPortNames() = 0;
  virtual std::vector<std::string> OutputPortNames() = 0;
  // Opens the port at index if it still bears name; nullptr when it does not or the system refuses.
  [[nodiscard]] virtual std::unique_ptr<IMidiInConnection> OpenInput(std::size_t index,
                                                                     const std::string& name,
                                                                     MidiInputCallback callback) = 0;
  [[nodiscard]] virtual std::unique_ptr<IMidiOutConnection> OpenOutput(std::size_t index,
                                                                       const std::string& name) = 0;
  // The longest message the system carries whole.
  virtual std::size_t MaxSysExBytes() const = 0;
};

// The RtMidi backend over every MIDI system that RtMidi was built with and that works here.
// clientName names this process's clients; it must not contain the device name.
std::shared_ptr<IMidiSystem> CreateRtMidiSystem(const std::string& clientName);

}  // namespace orva
