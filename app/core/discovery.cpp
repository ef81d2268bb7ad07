#include "app/core/discovery.h"

#include <algorithm>
#include <regex>

#include "midi/bridge_ports.h"
#include "protocol/device_name.h"
#include "resources/texts.h"

namespace orva {

std::string ExpectedPortName(int instanceNumber) { return DeviceInstanceName(instanceNumber); }

DeviceMatch MatchDevice(const MidiPortList& ports, const std::string& expectedName) {
  // The places in the list of the ports whose names hold expectedName; the last one found last.
  auto count = [&](const std::vector<MidiPort>& list, int* last) {
    int matches = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (ShownName(list[i]).find(expectedName) != std::string::npos) {
        ++matches;
        *last = static_cast<int>(i);
      }
    }
    return matches;
  };
  DeviceMatch match;
  int outIndex = -1, inIndex = -1;
  const int outCount = count(ports.outputs, &outIndex);
  const int inCount = count(ports.inputs, &inIndex);
  if (outCount == 1 && inCount == 1) {
    match.result = DeviceMatch::kOne;
    match.outIndex = outIndex;
    match.inIndex = inIndex;
    match.out = ports.outputs[static_cast<std::size_t>(outIndex)];
    match.in = ports.inputs[static_cast<std::size_t>(inIndex)];
  } else if (outCount >= 2 && inCount >= 2) {
    match.result = DeviceMatch::kMultiple;
  }
  return match;
}

namespace {

// The instance whose name is the longest one that portName holds; 0 for none.
int OwnerInstance(const std::string& portName, int instances) {
  int owner = 0;
  std::size_t longest = 0;
  for (int n = 1; n <= instances; ++n) {
    const std::string name = DeviceInstanceName(n);
    if (name.size() > longest && portName.find(name) != std::string::npos) {
      owner = n;
      longest = name.size();
    }
  }
  return owner;
}

bool HasPortOf(const std::vector<MidiPort>& list, int instance, int instances) {
  return std::any_of(list.begin(), list.end(),
                     [&](const MidiPort& p) { return OwnerInstance(ShownName(p), instances) == instance; });
}

}  // namespace

std::vector<PlannedDevice> PlanDevices(const MidiPortList& ports, int instances) {
  std::vector<PlannedDevice> plan;
  for (int n = 1; n <= instances; ++n) {
    if (!HasPortOf(ports.inputs, n, instances) || !HasPortOf(ports.outputs, n, instances)) continue;
    const std::string name = DeviceInstanceName(n);
    PlannedDevice device{n, "", true};
    for (const std::string& text : {name, name + ":", name + " ["}) {
      const DeviceMatch match = MatchDevice(ports, text);
      if (match.result == DeviceMatch::kOne && OwnerInstance(ShownName(match.in), instances) == n &&
          OwnerInstance(ShownName(match.out), instances) == n) {
        device = {n, text, false};
        break;
      }
    }
    plan.push_back(device);
  }
  return plan;
}

int DiscoverDevice(IMidiSystem& system, IOperatorFeedback& fb, CPortLists& lists,
                   const std::string& expectedName) {
  return DiscoverDevice(ListPorts(system), fb, lists, expectedName);
}

int DiscoverDevice(const MidiPortList& ports, IOperatorFeedback& fb, CPortLists& lists,
                   const std::string& expectedName) {
  lists.Reset(IDC_MIDI_OUT_LIST);
  for (const auto& p : ports.outputs) lists.Add(IDC_MIDI_OUT_LIST, p);
  lists.Reset(IDC_MIDI_IN_LIST);
  for (const auto& p : ports.inputs) lists.Add(IDC_MIDI_IN_LIST, p);

  const DeviceMatch match = MatchDevice(ports, expectedName);
  switch (match.result) {
    case DeviceMatch::kOne:
      fb.EnableControl(IDC_EXECUTE, true);
      fb.EnableControl(IDC_VERSION_CHECK, true);
      lists.Select(IDC_MIDI_OUT_LIST, match.outIndex);
      lists.Select(IDC_MIDI_IN_LIST, match.inIndex);
      fb.SetDeviceText(kTextDeviceFound);
      return 1;
    case DeviceMatch::kMultiple:
      fb.EnableControl(IDC_EXECUTE, false);
      fb.EnableControl(IDC_VERSION_CHECK, false);
      fb.SetDeviceText(kTextMultipleDevices);
      return 0;
    case DeviceMatch::kNone:
      break;
  }
  fb.SetDeviceText(kTextNoDevice);
  return 0;
}

namespace {
// The numbers a MIDI system adds to a device's names and may change when the device comes back:
// RtMidi's " 20:0" after an ALSA port, a bridge's "[20]" or "[20:0] ", and the "-02" JACK adds to
// the name of a client whose name another client still holds (PipeWire's JACK adds its own number,
// "-45"). Only the client's part of "client:port" takes the last.
std::string WithoutSystemNumbers(const std::string& name) {
  static const std::regex kBracketed(R"( ?\[[0-9]+(:[0-9]+)?\])");
  static const std::regex kAlsaAddress(R"( [0-9]+:[0-9]+$)");
  static const std::regex kClientSuffix(R"(^([^:]*)-[0-9]+:)");
  std::string plain = std::regex_replace(name, kAlsaAddress, "");
  plain = std::regex_replace(plain, kClientSuffix, "$1:");
  return std::regex_replace(plain, kBracketed, "");
}

// What stays of a port when it comes back: a bridge's port is the device's port it mirrors (jackd2
// numbers its own ports as they come), with the bridge's direction; any other port its name.
std::string DevicePortIdentity(const MidiPort& port) {
  const BridgedPort bridged = ParseBridgePort(port.name, port.aliases);
  if (bridged.bridge == MidiBridge::kNone || bridged.device.empty()) return WithoutSystemNumbers(port.name);
  static const std::regex kDirection(R"(capture|playback|\((out|in)\))");
  std::smatch direction;
  std::regex_search(port.name, direction, kDirection);
  return std::string(BridgeName(bridged.bridge)) + "|" + WithoutSystemNumbers(bridged.device) + "|" +
         direction.str();
}
}  // namespace

bool SameDevicePort(const MidiPort& a, const MidiPort& b) {
  return DevicePortIdentity(a) == DevicePortIdentity(b);
}

bool SameDevicePort(const std::string& a, const std::string& b) {
  return SameDevicePort(MidiPort("", a), MidiPort("", b));
}

void ApplyNoDeviceRule(const CPortLists& lists, IOperatorFeedback& fb) {
  if (lists.Count(IDC_MIDI_OUT_LIST) == 1 || lists.Count(IDC_MIDI_IN_LIST) == 0) {
    fb.EnableControl(IDC_EXECUTE, false);
    fb.EnableControl(IDC_VERSION_CHECK, false);
  }
}

}  // namespace orva
