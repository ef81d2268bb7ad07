#include "resources/texts.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "orva_version.h"

namespace orva {

const char* const kAppVersion = ORVA_VERSION_TEXT;
const char* const kAppTitle = "ORVA T9 System v" ORVA_VERSION_TEXT " Updater";
const char* const kAppTitleN = "ORVA T9 System v" ORVA_VERSION_TEXT " Updater (%d)";

const char* LoadText(unsigned id) {
  switch (id) {
    case IDS_ABOUTBOX:
      return "About ORVA T9 Firmware Updater(&A)...";
    case IDS_TIMEOUT_1:
      return "Time out error(1)";
    case IDS_TIMEOUT_2:
      return "Time out error(2)";
    case IDS_TIMEOUT_3:
      return "Time out error(3)";
    case IDS_ILLEGAL_DEVICE:
      return "Illegal device connected.";
    case IDS_RESTART_DEVICE:
      return "Ready for firmware update! Please restart the device.";
    case IDS_TRANSFER_ERROR:
      return "Transfer error occurred.";
    case IDS_UPDATE_COMPLETED:
      return "Version update completed.";
    case IDS_IN_PROGRESS:
      return "In Progress.";
    case IDS_CANT_OPEN_MIDI_IN:
      return "Can't open MIDI In device.";
    case IDS_ERROR_TITLE:
      return "Error";
    case IDS_APP_NAME:
      return "ORVA T9 Firmware Updater";
    case IDS_CANT_OPEN_MIDI_OUT:
      return "Can't open MIDI Out device.";
    case IDS_ERASING:
      return "Erasing Flash memory.";
    case IDS_DATA_TRANSMIT:
      return "Data transmit  %d / %d ";  // two blanks, one trailing
    case IDS_ERASING_RANGE:
      return "Erasing Flash memory 0x%X size %d";
    case IDS_TIMEOUT_4:
      return "Time out error(4)";
    case IDS_TIMEOUT_5:
      return "Time out error(5)";
    case IDS_TIMEOUT_6:
      return "Time out error(6)";
    case IDS_CANNOT_UPDATE:
      return "Cannot be updated to this version.";
    case IDS_RESTARTS_EXHAUSTED:
      return kTextRestartsExhausted;
    case IDS_BRIDGE_A2JMIDID:
      return "The device is reached only through a2jmidid, which drops every MIDI message over 16 bytes "
             "on its way to the device: no update can run over it. Give the updater access to the ALSA "
             "sequencer (/dev/snd/seq), or bridge the device with jackd -X seq in place of a2jmidid.";
    case IDS_BRIDGE_JACK1_ALSA_MIDI:
      return "The device is reached only through JACK 1's alsa_midi driver, which drops every MIDI "
             "message over 64 bytes on its way to the device: no update can run over it. Give the "
             "updater access to the ALSA sequencer (/dev/snd/seq), or run jackd2 with -X seq in place "
             "of JACK 1.";
    case IDS_OTHER_DEVICE:
      return "The device that answered is not the one the update began on: its version tags differ. "
             "Connect only the device being updated, and press Execute again.";
    case IDS_READ_BACK_TOO_SLOW:
      return "The written firmware could not be read back in time: the link to the device is too slow "
             "or loses too many messages.";
    default:
      return "";
  }
}

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    out.assign(buf.data(), static_cast<std::size_t>(n));
  }
  va_end(args);
  return out;
}

std::string InstanceTitle(int instanceNumber) {
  if (instanceNumber == 1) return kAppTitle;
  return FormatText(kAppTitleN, instanceNumber);
}

}  // namespace orva
