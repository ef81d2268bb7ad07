// A MIDI system on WinMM, the Windows multimedia API: the host's MIDI devices known by their names
// from the driver's capabilities and opened by the number each bears at that moment, long (System
// Exclusive) messages in prepared buffers.
#pragma once

#include <memory>

#include "midi/midi_system.h"
#include "midi/winmm/winmm_api.h"
#include "protocol/clock.h"

namespace orva {

// The system's name in its ports' values.
inline constexpr const char* kWinMmSystemName = "WinMM";

// Input buffers handed to the driver per open input, and the size of each. A message longer than
// one buffer arrives in pieces, joined before it is handed on.
inline constexpr int kWinMmInBuffers = 32;
inline constexpr DWORD kWinMmInBufferBytes = 1024;
// The longest message taken whole, in either direction: as much as the input's buffers hold at
// once, so that one arrives whole even when the input's thread gives no buffer back while it comes
// (a driver without a buffer loses what arrives). A longer one is refused on the way out, and
// dropped, counted, on the way in.
inline constexpr std::size_t kWinMmMaxMessageBytes = kWinMmInBuffers * std::size_t{kWinMmInBufferBytes};
// How long the driver may take to hand back buffers after a reset: the input's when it closes, a
// send's that ran out of its bound (kSendBoundMs, midi/bounded_send.h). Not a bound on a send:
// past it the buffers are kept, never freed while the driver may still write them.
inline constexpr int kWinMmReturnBoundMs = 2000;

// WinMM gives no notice when devices come or go: SetChangeListener returns false, and the callers
// look at the lists now and then.
std::shared_ptr<IMidiSystem> CreateWinMmSystem(std::shared_ptr<IWinMm> api, CClock clock = CClock());

}  // namespace orva
