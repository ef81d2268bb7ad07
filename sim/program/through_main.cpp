// orva-t9-through: a MIDI through client with one input and one output port, as a typical host
// has beside any device. Everything that arrives at "in" leaves through "out".
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <memory>

#include "midi/midi_system.h"
#include "sim/program/stop_signals.h"

int main() {
  const sigset_t signals = orva::sim::BlockStopSignals();
  std::string error;
  auto system =
      orva::CreateMidiSystem("t9through-" + std::to_string(getpid()), orva::MidiSystemOpen::kOnFirstUse);
  std::atomic<orva::IMidiVirtualPorts*> out{nullptr};
  auto ports = system->OpenVirtualPorts(
      "Midi Through",
      [&out](const std::uint8_t* d, std::size_t n, bool) {
        if (auto* p = out.load()) (void)p->Send(d, n);
      },
      &error);
  if (!ports) {
    std::cerr << "orva-t9-through: " << error << "\n";
    return 1;
  }
  out = ports.get();
  int sig = 0;
  sigwait(&signals, &sig);
  out = nullptr;
  return 0;
}
