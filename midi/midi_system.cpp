/*
 * Derives shown port names from a port's name and aliases, and reads a system's two port lists
 * into one value.
 */
#include "midi/midi_system.h"

#include "midi/bridge_ports.h"

namespace orva {

std::string ShownName(const MidiPort& port) {
  if (port.aliases.empty()) return port.name;
  const BridgedPort bridged = ParseBridgePort(port.name, port.aliases);
  // An empty device would leave bare brackets after the name, so the plain name is returned.
  if (!bridged.fromAlias || bridged.device.empty()) return port.name;
  return port.name + " (" + bridged.device + ")";
}

std::vector<std::string> PortNames(const std::vector<MidiPort>& ports) {
  std::vector<std::string> names;
  names.reserve(ports.size());
  for (const auto& p : ports) names.push_back(ShownName(p));
  return names;
}

MidiPortList ListPorts(IMidiSystem& system) { return {system.InputPorts(), system.OutputPorts()}; }

}  // namespace orva
