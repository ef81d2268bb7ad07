#include "app/core/discovery.h"

#include <regex>

#include "protocol/device_name.h"
#include "resources/texts.h"

namespace orva {

std::string ExpectedPortName(int instanceNumber) { return DeviceInstanceName(instanceNumber); }

DeviceMatch MatchDevice(const std::vector<std::string>& inNames, const std::vector<std::string>& outNames,
                        const std::string& expectedName) {
  auto count = [&](const std::vector<std::string>& names, int* last) {
    int matches = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].find(expectedName) != std::string::npos) {
        ++matches;
        *last = static_cast<int>(i);
      }
    }
    return matches;
  };
  DeviceMatch match;
  int outIndex = -1, inIndex = -1;
  const int outCount = count(outNames, &outIndex);
  const int inCount = count(inNames, &inIndex);
  if (outCount == 1 && inCount == 1) {
    match.result = DeviceMatch::kOne;
    match.outIndex = outIndex;
    match.inIndex = inIndex;
  } else if (outCount >= 2 && inCount >= 2) {
    match.result = DeviceMatch::kMultiple;
  }
  return match;
}

int DiscoverDevice(CUpdaterContext& ctx, IOperatorFeedback& fb, CPortLists& lists,
                   const std::string& expectedName) {
  lists.Reset(IDC_MIDI_OUT_LIST);
  for (int i = 0; i < ctx.outPort.GetPortCount(); ++i)
    lists.Add(IDC_MIDI_OUT_LIST, ctx.outPort.GetPortName(i));
  lists.Reset(IDC_MIDI_IN_LIST);
  for (int i = 0; i < ctx.inPort.GetPortCount(); ++i) lists.Add(IDC_MIDI_IN_LIST, ctx.inPort.GetPortName(i));

  const DeviceMatch match =
      MatchDevice(lists.Entries(IDC_MIDI_IN_LIST), lists.Entries(IDC_MIDI_OUT_LIST), expectedName);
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
std::string WithoutSystemNumbers(const std::string& name) {
  static const std::regex bracketed(R"( ?\[[0-9]+\])");
  static const std::regex alsaAddress(R"( [0-9]+:[0-9]+$)");
  return std::regex_replace(std::regex_replace(name, alsaAddress, ""), bracketed, "");
}
}  // namespace

bool SameDevicePort(const std::string& a, const std::string& b) {
  return WithoutSystemNumbers(a) == WithoutSystemNumbers(b);
}

void ApplyNoDeviceRule(const CPortLists& lists, IOperatorFeedback& fb) {
  if (lists.Count(IDC_MIDI_OUT_LIST) == 1 || lists.Count(IDC_MIDI_IN_LIST) == 0) {
    fb.EnableControl(IDC_EXECUTE, false);
    fb.EnableControl(IDC_VERSION_CHECK, false);
  }
}

}  // namespace orva
