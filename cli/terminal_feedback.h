// Operator feedback on a terminal: texts and errors on standard error, a progress bar on a
// terminal (a line every few percent otherwise), the version box on standard output.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "update/feedback.h"

namespace orva::cli {

class CTerminalFeedback : public IOperatorFeedback {
 public:
  CTerminalFeedback(bool quiet, bool json, bool tty) : quiet_(quiet), json_(json), tty_(tty) {}

  void ShowError(unsigned textId) override;
  void ShowInfo(const std::string& text, const std::string& title) override;
  void SetStatusText(const std::string& text) override;
  void SetStepText(const std::string& text) override;
  void SetDeviceText(const std::string& text) override;
  void SetProgressRange(int low, int high) override;
  void SetProgressPos(int position) override;
  void EnableCommands() override {}
  void EnableExecute(bool) override {}
  void ClearProgressDisplay() override;
  void ShowRestartPicture(bool show) override;
  void EnableControl(int, bool) override {}
  void ResetList(int id) override { lists_.Reset(id); }
  void AddListEntry(int id, const std::string& name) override { lists_.Add(id, name); }
  int GetListCount(int id) const override { return lists_.Count(id); }
  std::string GetListEntry(int id, int index) const override { return lists_.Entry(id, index); }
  void SetListSelection(int id, int index) override { lists_.Select(id, index); }
  int GetListSelection(int id) const override { return lists_.Selection(id); }

  // Human text on standard error, unless quiet.
  void Say(const std::string& text);
  unsigned LastError() const;
  std::string InfoText() const;
  std::string DeviceText() const;
  void EndProgressLine();

 private:
  void DrawProgress();

  const bool quiet_, json_, tty_;
  mutable std::mutex mutex_;
  CPortLists lists_;
  unsigned lastError_ = 0;
  std::string info_, device_, step_;
  int high_ = 0, pos_ = 0;
  int lastPercentShown_ = -1;
  bool lineOpen_ = false;
  bool verifying_ = false;  // the progress counts blocks read back
  std::chrono::steady_clock::time_point writeStart_{};
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace orva::cli
