#include "midi/midi_system.h"

namespace orva {

std::vector<std::string> PortNames(const std::vector<MidiPort>& ports) {
  std::vector<std::string> names;
  names.reserve(ports.size());
  for (const auto& p : ports) names.push_back(p.name);
  return names;
}

MidiPortList ListPorts(IMidiSystem& system) { return {system.InputPorts(), system.OutputPorts()}; }

}  // namespace orva
