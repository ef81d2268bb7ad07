// The host's MIDI system on Windows: WinMM, the platform's own. Windows offers no virtual MIDI
// ports, so the simulator's programs are not built here.
#include "midi/midi_system.h"
#include "midi/winmm/winmm_system.h"

namespace orva {

std::shared_ptr<IMidiSystem> CreateMidiSystem(const std::string& clientName, MidiSystemOpen open) {
  // WinMM names no clients, and opening it costs nothing.
  (void)clientName;
  (void)open;
  return CreateWinMmSystem(SystemWinMm());
}

}  // namespace orva
