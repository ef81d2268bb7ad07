/*
 * Holds the numbered texts in one constant table and builds the strings that carry numbers.
 * LoadText finds a text by id; a text with printf conversions in it still has to be formatted with
 * matching arguments before it is shown. FormatText does that for any format, and InstanceTitle
 * uses it for the numbered window title. Nothing here changes at run time, so the calls need no
 * order.
 */
#include "resources/texts.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "orva_version.h"

namespace orva {

const char* const kAppVersion = ORVA_VERSION_TEXT;
const char* const kAppTitle = "ORVA T9 System v" ORVA_VERSION_TEXT " Updater";
// The version text becomes part of a printf format here, so a percent sign in it would be read as
// a conversion.
const char* const kAppTitleN = "ORVA T9 System v" ORVA_VERSION_TEXT " Updater (%d)";

namespace {

struct TextEntry {
  unsigned id;
  const char* text;
};

// The order of entries does not matter to the lookup, but of two with the same id the first wins.
const TextEntry kTexts[] = {
    {IDS_ABOUTBOX, "About ORVA T9 Firmware Updater(&A)..."},
    {IDS_TIMEOUT_1, "Time out error(1)"},
    {IDS_TIMEOUT_2, "Time out error(2)"},
    {IDS_TIMEOUT_3, "Time out error(3)"},
    {IDS_ILLEGAL_DEVICE, "Illegal device connected."},
    {IDS_RESTART_DEVICE, "Ready for firmware update! Please restart the device."},
    {IDS_TRANSFER_ERROR, "Transfer error occurred."},
    {IDS_UPDATE_COMPLETED, "Version update completed."},
    {IDS_IN_PROGRESS, "In Progress."},
    {IDS_CANT_OPEN_MIDI_IN, "Can't open MIDI In device."},
    {IDS_ERROR_TITLE, "Error"},
    {IDS_APP_NAME, "ORVA T9 Firmware Updater"},
    {IDS_CANT_OPEN_MIDI_OUT, "Can't open MIDI Out device."},
    {IDS_ERASING, "Erasing Flash memory."},
    {IDS_DATA_TRANSMIT, "Data transmit  %d / %d "},  // two blanks, one trailing
    {IDS_ERASING_RANGE, "Erasing Flash memory 0x%X size %d"},
    {IDS_TIMEOUT_4, "Time out error(4)"},
    {IDS_TIMEOUT_5, "Time out error(5)"},
    {IDS_TIMEOUT_6, "Time out error(6)"},
    {IDS_CANNOT_UPDATE, "Cannot be updated to this version."},
    {IDS_RESTARTS_EXHAUSTED, kTextRestartsExhausted},
    {IDS_BRIDGE_A2JMIDID,
     "The device is reached only through a2jmidid, which drops every MIDI message over 16 bytes "
     "on its way to the device: no update can run over it. Give the updater access to the ALSA "
     "sequencer (/dev/snd/seq), or bridge the device with jackd -X seq in place of a2jmidid."},
    {IDS_BRIDGE_JACK1_ALSA_MIDI,
     "The device is reached only through JACK 1's alsa_midi driver, which drops every MIDI "
     "message over 64 bytes on its way to the device: no update can run over it. Give the "
     "updater access to the ALSA sequencer (/dev/snd/seq), or run jackd2 with -X seq in place "
     "of JACK 1."},
    {IDS_OTHER_DEVICE,
     "The device that answered is not the one the update began on: its version tags differ. "
     "Connect only the device being updated, and press Execute again."},
    {IDS_READ_BACK_TOO_SLOW,
     "The written firmware could not be read back in time: the link to the device is too slow "
     "or loses too many messages."},
};

}  // namespace

// The pointer returned is to static text: it stays valid for the whole run and must not be freed.
const char* LoadText(unsigned id) {
  for (const TextEntry& entry : kTexts) {
    if (entry.id == id) return entry.text;
  }
  return "";
}

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It consumes its argument list, hence the copy: args must still
  // be unread for the second pass.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  // A negative n (formatting failed) and 0 both leave the result empty. With "%d/%d", 3 and 12, n
  // is 4, the buffer takes 5 bytes with the terminator, and 4 are kept.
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
