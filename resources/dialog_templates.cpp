/*
 * Holds the two dialog layouts as compile-time tables and hands them out by reference. Each
 * template refers to its control array through a span instead of copying it; arrays and templates
 * have static storage, so the references stay valid for the whole run. Array order is significant,
 * since it sets the tab order.
 */
#include "resources/dialog_templates.h"

namespace orva {
namespace {

// Both templates use "MS UI Gothic" 9 pt.
constexpr const char* kFontFace = "MS UI Gothic";
constexpr int kFontPointSize = 9;

// Ids are unique only within one template: 1002 is the version line here but the progress bar in
// the updater window, and 1003 differs likewise.
constexpr ControlTemplate kAboutControls[] = {
    {kStaticId, ControlKind::kIcon, "", {11, 17, 20, 20}, kIconArt},
    {kAboutVersionLineId,
     ControlKind::kStaticText,
     "Firmware updater for the ORVA T9. Main firmware %1.",
     {40, 45, 188, 8}},
    {kAboutOkId, ControlKind::kDefaultButton, "OK", {178, 6, 50, 16}},
    {kAboutTitleFieldId, ControlKind::kReadOnlyField, "", {39, 19, 134, 14}},
};

// The ids are the window's ControlId values (update/feedback.h).
constexpr ControlTemplate kUpdaterControls[] = {
    {1, ControlKind::kDefaultButton, "Execute", {119, 118, 50, 16}},   // IDC_EXECUTE
    {2, ControlKind::kButton, "Exit", {182, 118, 50, 16}},             // IDC_EXIT
    {1000, ControlKind::kComboBox, "", {7, 7, 225, 115}, 0, false},    // IDC_MIDI_IN_LIST
    {1001, ControlKind::kComboBox, "", {7, 7, 225, 115}, 0, false},    // IDC_MIDI_OUT_LIST
    {1002, ControlKind::kProgressBar, "", {7, 93, 225, 14}},           // IDC_PROGRESS
    {1003, ControlKind::kReadOnlyField, "", {12, 77, 220, 12}},        // IDC_STATUS
    {1004, ControlKind::kButton, "Rescan Device", {145, 42, 87, 16}},  // IDC_RESCAN
    {1006, ControlKind::kReadOnlyField, "", {12, 65, 29, 12}},         // IDC_STEP
    {1007, ControlKind::kButton, "Version Check", {47, 118, 57, 15}},  // IDC_VERSION_CHECK
    {1008, ControlKind::kReadOnlyText, "", {7, 14, 83, 26}},           // IDC_DEVICE_MESSAGE
    // IDC_RESTART_PICTURE: drawn over the device message's right edge.
    {1010, ControlKind::kBitmap, "", {72, 26, 69, 47}, kRestartBitmapArt, false},
};

constexpr DialogTemplate kAbout{
    100, "About ORVA T9 Firmware Updater", kFontFace, kFontPointSize, 235, 60, kAboutControls};
// The two combo boxes share one rectangle and start hidden, so showing both would stack them. The
// controls reach x = 232, leaving 7 units of the width of 239.
constexpr DialogTemplate kUpdater{103, "", kFontFace, kFontPointSize, 239, 141, kUpdaterControls};

}  // namespace

const DialogTemplate& AboutDialogTemplate() { return kAbout; }
const DialogTemplate& UpdaterDialogTemplate() { return kUpdater; }

}  // namespace orva
