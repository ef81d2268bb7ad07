#include "app/core/discovery.h"

#include <regex>

#include "protocol/device_name.h"
#include "resources/texts.h"

namespace orva {

std::string ExpectedPortName(int instanceNumber) {
  if (instanceNumber == 1) return FormatText("%s", kDeviceName);
  return FormatText("%s (%d)", kDeviceName, instanceNumber);
}

int DiscoverDevice(CUpdaterContext& ctx, IOperatorFeedback& fb, const std::string& expectedName) {
  fb.ResetList(IDC_MIDI_OUT_LIST);
  for (int i = 0; i < ctx.outPort.GetPortCount(); ++i)
    fb.AddListEntry(IDC_MIDI_OUT_LIST, ctx.outPort.GetPortName(i));
  fb.ResetList(IDC_MIDI_IN_LIST);
  for (int i = 0; i < ctx.inPort.GetPortCount(); ++i)
    fb.AddListEntry(IDC_MIDI_IN_LIST, ctx.inPort.GetPortName(i));

  auto count = [&](int list, int* last) {
    int matches = 0;
    for (int i = 0; i < fb.GetListCount(list); ++i) {
      if (fb.GetListEntry(list, i).find(expectedName) != std::string::npos) {
        ++matches;
        *last = i;
      }
    }
    return matches;
  };
  int outIndex = -1, inIndex = -1;
  const int outCount = count(IDC_MIDI_OUT_LIST, &outIndex);
  const int inCount = count(IDC_MIDI_IN_LIST, &inIndex);

  if (outCount == 1 && inCount == 1) {
    fb.EnableControl(IDC_EXECUTE, true);
    fb.EnableControl(IDC_VERSION_CHECK, true);
    fb.SetListSelection(IDC_MIDI_OUT_LIST, outIndex);
    fb.SetListSelection(IDC_MIDI_IN_LIST, inIndex);
    fb.SetDeviceText(kTextDeviceFound);
    return 1;
  }
  if (outCount >= 2 && inCount >= 2) {
    fb.EnableControl(IDC_EXECUTE, false);
    fb.EnableControl(IDC_VERSION_CHECK, false);
    fb.SetDeviceText(kTextMultipleDevices);
    return 0;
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

void ApplyNoDeviceRule(IOperatorFeedback& fb) {
  if (fb.GetListCount(IDC_MIDI_OUT_LIST) == 1 || fb.GetListCount(IDC_MIDI_IN_LIST) == 0) {
    fb.EnableControl(IDC_EXECUTE, false);
    fb.EnableControl(IDC_VERSION_CHECK, false);
  }
}

}  // namespace orva
