// The host's MIDI system on Windows: WinMM, the platform's own. Windows offers no virtual MIDI
// ports, so the simulator's programs are not built here.
#include "midi/midi_system.h"
#include "midi/winmm/winmm_system.h"

namespace orva {

std::shared_ptr<IMidiSystem> CreateMidiSystem(const std::string& clientName, MidiSystemOpen open,
                                              int openBoundMs) {
  // WinMM names no clients, and opening it costs nothing: it waits on no server.
  (void)clientName;
  (void)open;
  (void)openBoundMs;
  return CreateWinMmSystem(SystemWinMm());
}

}  // namespace orva
