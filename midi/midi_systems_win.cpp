// The host's MIDI systems on Windows: none yet. This file stands where the WinMM backend
// (midi/winmm/) will choose the system's ports; until then CreateMidiSystem gives a system with no
// ports that says why, so that orva-t9 lists nothing and finds no device, as on a host without
// MIDI, and the loopback backend, the ports and the watcher build and run on Windows all the same.
#include "midi/midi_system.h"

namespace orva {
namespace {

class CNoMidiSystem : public IMidiSystem {
 public:
  std::vector<std::string> InputPortNames() override { return {}; }
  std::vector<std::string> OutputPortNames() override { return {}; }
  std::unique_ptr<IMidiInConnection> OpenInput(std::size_t, const std::string&, MidiInputCallback) override {
    return nullptr;
  }
  std::unique_ptr<IMidiOutConnection> OpenOutput(std::size_t, const std::string&) override { return nullptr; }
  std::size_t MaxSysExBytes() const override { return 65536; }
  std::string Unreachable() const override {
    return "no MIDI device can be reached: this Windows build has no MIDI backend yet";
  }
  std::unique_ptr<IMidiVirtualPorts> OpenVirtualPorts(const std::string&, MidiInputCallback,
                                                      std::string* error) override {
    *error = "this Windows build has no MIDI backend yet, and Windows offers no virtual MIDI ports";
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<IMidiSystem> CreateMidiSystem(const std::string& clientName, MidiSystemOpen open) {
  (void)clientName;
  (void)open;
  return std::make_shared<CNoMidiSystem>();
}

}  // namespace orva
