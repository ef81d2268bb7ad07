// What the RtMidi backends must work around on RtMidi's JACK side.
#pragma once

#include <rtmidi/RtMidi.h>

#include <chrono>
#include <thread>

namespace orva {

// RtMidi's JACK output frees its ring buffer before it closes its client, while the client's
// process callback may still be reading it (seen as a crash in memcpy on JACK's thread). Once the
// port is closed, new process calls return at once and one already running ends within a period:
// call this between closing the port and destroying the RtMidi object.
inline void LetJackProcessCallsEnd(RtMidiOut& midi) {
  if (midi.getCurrentApi() == RtMidi::UNIX_JACK) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace orva
