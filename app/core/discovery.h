// Finds this instance's device among the host's MIDI ports by port name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "midi/midi_system.h"
#include "update/feedback.h"

namespace orva {

// The host's port lists as discovery last read them, in host order, with the device's entries
// selected (-1 for none). The lists show the ports' names; a selection gives the port itself.
class CPortLists {
 public:
  void Reset(int listId) { List(listId) = {}; }
  void Add(int listId, MidiPort port) { List(listId).ports.push_back(std::move(port)); }
  int Count(int listId) const { return static_cast<int>(List(listId).ports.size()); }
  const std::vector<MidiPort>& Ports(int listId) const { return List(listId).ports; }
  // The entries as the list shows them.
  std::vector<std::string> Names(int listId) const { return PortNames(Ports(listId)); }
  void Select(int listId, int index) {
    auto& l = List(listId);
    l.selection = index >= 0 && index < static_cast<int>(l.ports.size()) ? index : -1;
  }
  int Selection(int listId) const { return List(listId).selection; }
  // The selected port; none when none is selected.
  std::optional<MidiPort> SelectedPort(int listId) const {
    const auto& l = List(listId);
    if (l.selection < 0) return std::nullopt;
    return l.ports[static_cast<std::size_t>(l.selection)];
  }
  // The selected entry's name; empty when none is selected.
  std::string Selected(int listId) const {
    const auto port = SelectedPort(listId);
    return port ? port->name : std::string();
  }

 private:
  struct PortList {
    std::vector<MidiPort> ports;
    int selection = -1;
  };
  PortList& List(int id) { return id == IDC_MIDI_IN_LIST ? in_ : out_; }
  const PortList& List(int id) const { return id == IDC_MIDI_IN_LIST ? in_ : out_; }
  PortList in_, out_;
};

// "ORVA T9" for instance 1, "ORVA T9 (n)" otherwise.
std::string ExpectedPortName(int instanceNumber);

// How the ports' names hold the device named expectedName: once in each list (its ports, and
// their places in the lists), at least twice in each ("Multiple devices found."), or neither ("No
// device found.").
struct DeviceMatch {
  enum Result { kNone, kOne, kMultiple };
  Result result = kNone;
  int outIndex = -1, inIndex = -1;
  MidiPort out, in;
};
DeviceMatch MatchDevice(const MidiPortList& ports, const std::string& expectedName);

// A device that `update --all` gives an updater of its own: the instance whose name its ports carry,
// and the text that picks out its ports, and only its, by the substring rule (the updater's --device).
// Ambiguous: two devices carry this instance's name ("Multiple devices found."), device is empty.
struct PlannedDevice {
  int instance = 0;
  std::string device;
  bool ambiguous = false;
};

// Every device on the ports, in instance order: an instance whose name is in at least one input's
// and one output's name. A port belongs to the instance whose name is the longest one it holds, so
// that instance 2's "ORVA T9 (2)" is not instance 1's "ORVA T9". The text is the instance's name
// when that alone picks out one input and one output of its own; else its client's name, "ORVA
// T9:" (ALSA and JACK name a port "client:port"), or an a2j bridge's "ORVA T9 [" (its ALSA client
// number follows, and changes when the device restarts, so it is left out).
std::vector<PlannedDevice> PlanDevices(const MidiPortList& ports, int instances);

// Refills both lists from system's ports, counts the entries that contain expectedName, and shows
// the outcome. 1 when exactly one device was found and its ports are selected, 0 otherwise.
int DiscoverDevice(IMidiSystem& system, IOperatorFeedback& fb, CPortLists& lists,
                   const std::string& expectedName);
// The same over ports listed already (by a search that ran off the window's thread).
int DiscoverDevice(const MidiPortList& ports, IOperatorFeedback& fb, CPortLists& lists,
                   const std::string& expectedName);

// True when a and b are the same device's port, apart from the numbers that a MIDI system gives
// clients and ports and that can change when a device restarts: RtMidi's trailing " 20:0" on ALSA,
// a bridge's bracketed "[20]" or "[20:0]", the "-02" JACK adds to a client's name while another
// client holds it (PipeWire's JACK: "-45"), and the numbers jackd2 gives its bridge's ports
// ("system:midi_capture_3"): a bridge's port is the device's port it mirrors. The instance suffix
// " (n)" is part of the name.
bool SameDevicePort(const MidiPort& a, const MidiPort& b);
// The same for ports known by their names alone.
bool SameDevicePort(const std::string& a, const std::string& b);

// Disables Execute and Version Check when the MIDI OUT list holds exactly one entry or the MIDI IN
// list none: a host with nothing beside its through port has no device.
void ApplyNoDeviceRule(const CPortLists& lists, IOperatorFeedback& fb);

}  // namespace orva
