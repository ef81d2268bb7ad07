// The operations through which every procedure talks to the operator. The window implements them
// on its controls, the command-line updater on a terminal, tests with a recorder.
#pragma once

#include <string>
#include <vector>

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
  virtual void SetProgressRange(int low, int high) = 0;
  virtual void SetProgressPos(int position) = 0;
  // Enables Execute and then Rescan Device. Clearing busy is the caller's part (EnableCommands
  // in update/procedures.h does both).
  virtual void EnableCommands() = 0;
  virtual void EnableExecute(bool enable) = 0;
  virtual void ClearProgressDisplay() = 0;
  virtual void ShowRestartPicture(bool show) = 0;

  // The controls that the commands and discovery enable, disable and select.
  virtual void EnableControl(int controlId, bool enable) = 0;
  // The hidden port lists: entries in host order and a selection (-1 for none).
  virtual void ResetList(int listId) = 0;
  virtual void AddListEntry(int listId, const std::string& name) = 0;
  virtual int GetListCount(int listId) const = 0;
  virtual std::string GetListEntry(int listId, int index) const = 0;
  virtual void SetListSelection(int listId, int index) = 0;
  virtual int GetListSelection(int listId) const = 0;
};

// The hidden lists held in memory, for implementations without list controls.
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

 private:
  struct Lst {
    std::vector<std::string> entries;
    int selection = -1;
  };
  Lst& List(int id) { return id == IDC_MIDI_IN_LIST ? in_ : out_; }
  const Lst& List(int id) const { return id == IDC_MIDI_IN_LIST ? in_ : out_; }
  Lst in_, out_;
};

}  // namespace orva
