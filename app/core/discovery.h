// Finds this instance's device among the host's MIDI ports by port name.
#pragma once

#include <string>
#include <vector>

#include "channel/updater_context.h"
#include "update/feedback.h"

namespace orva {

// The host's port lists as discovery last read them, in host order, with the device's entries
// selected (-1 for none).
class CPortLists {
 public:
  void Reset(int listId) { List(listId) = {}; }
  void Add(int listId, const std::string& name) { List(listId).entries.push_back(name); }
  int Count(int listId) const { return static_cast<int>(List(listId).entries.size()); }
  std::string Entry(int listId, int index) const {
    const auto& l = List(listId);
    if (index < 0 || index >= static_cast<int>(l.entries.size())) return {};
    return l.entries[static_cast<std::size_t>(index)];
  }
  void Select(int listId, int index) {
    auto& l = List(listId);
    l.selection = index >= 0 && index < static_cast<int>(l.entries.size()) ? index : -1;
  }
  int Selection(int listId) const { return List(listId).selection; }
  // The selected entry's name; empty when none is selected.
  std::string Selected(int listId) const { return Entry(listId, Selection(listId)); }
  const std::vector<std::string>& Entries(int listId) const { return List(listId).entries; }

 private:
  struct Lst {
    std::vector<std::string> entries;
    int selection = -1;
  };
  Lst& List(int id) { return id == IDC_MIDI_IN_LIST ? in_ : out_; }
  const Lst& List(int id) const { return id == IDC_MIDI_IN_LIST ? in_ : out_; }
  Lst in_, out_;
};

// "ORVA T9" for instance 1, "ORVA T9 (n)" otherwise.
std::string ExpectedPortName(int instanceNumber);

// How the port names hold the device named expectedName: once in each list (its indexes), at least
// twice in each ("Multiple devices found."), or neither ("No device found.").
struct DeviceMatch {
  enum Result { kNone, kOne, kMultiple };
  Result result = kNone;
  int outIndex = -1, inIndex = -1;
};
DeviceMatch MatchDevice(const std::vector<std::string>& inNames, const std::vector<std::string>& outNames,
                        const std::string& expectedName);

// Refills both lists, counts the entries that contain expectedName, and shows the outcome. 1 when
// exactly one device was found and its ports are selected, 0 otherwise.
int DiscoverDevice(CUpdaterContext& ctx, IOperatorFeedback& fb, CPortLists& lists,
                   const std::string& expectedName);

// True when a and b name the same port, apart from the numbers that a MIDI system gives clients
// and ports and that can change when a device restarts: RtMidi's trailing " 20:0" on ALSA, and a
// bridge's bracketed "[20]". The instance suffix " (n)" is part of the name.
bool SameDevicePort(const std::string& a, const std::string& b);

// Disables Execute and Version Check when the MIDI OUT list holds exactly one entry or the MIDI IN
// list none: a host with nothing beside its through port has no device.
void ApplyNoDeviceRule(const CPortLists& lists, IOperatorFeedback& fb);

}  // namespace orva
