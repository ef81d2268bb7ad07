// The operations through which every procedure talks to the operator. The window implements them
// on its controls, the command-line updater on a terminal, tests with a recorder.
#pragma once

#include <cstdint>
#include <string>

namespace orva {

// Control ids of the main window.
enum ControlId : int {
  IDC_EXECUTE = 1,  // IDOK
  IDC_EXIT = 2,     // IDCANCEL
  IDC_MIDI_IN_LIST = 1000,
  IDC_MIDI_OUT_LIST = 1001,
  IDC_PROGRESS = 1002,
  IDC_STATUS = 1003,
  IDC_RESCAN = 1004,
  IDC_STEP = 1006,
  IDC_VERSION_CHECK = 1007,
  IDC_DEVICE_MESSAGE = 1008,
  IDC_RESTART_PICTURE = 1010,
};

// What a progress report counts: the erase's replies, the image's bytes, or the blocks read back.
enum class ProgressPhase { kIdle, kErase, kWrite, kVerify };

// What the operator sees of a procedure: texts, boxes, the progress and which controls are enabled.
class IOperatorFeedback {
 public:
  virtual ~IOperatorFeedback() = default;

  // Modal boxes: they return when the operator has closed the box (or at once when the window
  // is closing).
  virtual void ShowError(unsigned textId) = 0;
  virtual void ShowInfo(const std::string& text, const std::string& title) = 0;

  virtual void SetStatusText(const std::string& text) = 0;
  virtual void SetStepText(const std::string& text) = 0;
  virtual void SetDeviceText(const std::string& text) = 0;
  // done of total in phase; the window draws it as its progress bar.
  virtual void SetProgress(ProgressPhase phase, std::uint32_t done, std::uint32_t total) = 0;
  // Empties the step and status lines and the progress bar.
  virtual void ClearProgressDisplay() = 0;
  virtual void ShowRestartPicture(bool show) = 0;
  virtual void EnableControl(int controlId, bool enable) = 0;
};

}  // namespace orva
