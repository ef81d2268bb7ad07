// The program's text table (ids 101 to 120), the texts of its own that its boxes show by id (from
// 201), and the literal texts it uses directly.
#pragma once

#include <string>

namespace orva {

enum TextId : unsigned {
  IDS_ABOUTBOX = 101,
  IDS_TIMEOUT_1 = 102,
  IDS_TIMEOUT_2 = 103,
  IDS_TIMEOUT_3 = 104,
  IDS_ILLEGAL_DEVICE = 105,
  IDS_RESTART_DEVICE = 106,
  IDS_TRANSFER_ERROR = 107,
  IDS_UPDATE_COMPLETED = 108,
  IDS_IN_PROGRESS = 109,
  IDS_CANT_OPEN_MIDI_IN = 110,
  IDS_ERROR_TITLE = 111,
  IDS_APP_NAME = 112,
  IDS_CANT_OPEN_MIDI_OUT = 113,
  IDS_ERASING = 114,
  IDS_DATA_TRANSMIT = 115,
  IDS_ERASING_RANGE = 116,
  IDS_TIMEOUT_4 = 117,
  IDS_TIMEOUT_5 = 118,
  IDS_TIMEOUT_6 = 119,
  IDS_CANNOT_UPDATE = 120,
  // Beyond the table: the device answered 11 once more after CUpdaterController::kMaxRestarts.
  IDS_RESTARTS_EXHAUSTED = 201,
  // The device's only way is a JACK bridge that drops System Exclusive messages longer than a
  // Write Block: a2jmidid (16 bytes), JACK 1's alsa_midi driver (64).
  IDS_BRIDGE_A2JMIDID = 202,
  IDS_BRIDGE_JACK1_ALSA_MIDI = 203,
  // The device that answered after the restart holds other version tags than the one the update
  // began on: another unit under the same name.
  IDS_OTHER_DEVICE = 204,
  // The read-back fell behind its budget (CUpdateEngine::kReadBackAllowanceMs and kReadBackMsPerKiB).
  IDS_READ_BACK_TOO_SLOW = 205,
};

// The text of id, or an empty string for an id that names none.
const char* LoadText(unsigned id);

inline constexpr const char* kTextDeviceFound = "Device found. \r\nReady for update.";
inline constexpr const char* kTextNoDevice = "No device found.";
inline constexpr const char* kTextMultipleDevices = "Multiple devices found. \r\nConnect only one device.";
inline constexpr const char* kTextRestartsExhausted =
    "The device asked for a restart again after 3 restarts; the update stops.";
// The program's version, major.minor of the project's ("1.10"), and the titles that show it.
extern const char* const kAppVersion;
extern const char* const kAppTitle;
extern const char* const kAppTitleN;
inline constexpr const char* kStepStartFormat = "0/%d";
inline constexpr const char* kStepFormat = "%d/%d";
// The read-back's own line, while every written byte is read back and compared with the image.
inline constexpr const char* kVerifyingFormat = "Verifying %d / %d";
// The status line after a completed update whose flash the device would not read back.
inline constexpr const char* kTextCompletedNotVerified =
    "Version update completed. Not verified: the device does not read its flash back.";
inline constexpr const char* kVersionInfoTitle = "Version Information";
inline constexpr const char* kVersionInfoFormat = "BOOT:\t\t%s %s %s \nMAIN:\t\t%s %s %s ";
inline constexpr const char* kTooManyInstancesFormat =
    "It is forbidden to launch more than %d instance of this application.";

// printf-style formatting into a std::string.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The window title of instance n: kAppTitle, or kAppTitleN for n > 1.
std::string InstanceTitle(int instanceNumber);

}  // namespace orva
