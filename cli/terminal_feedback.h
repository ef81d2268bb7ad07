// Operator feedback on a terminal: texts and errors on standard error, a progress bar on a
// terminal (a line every few percent otherwise), the version box on standard output.
#pragma once

#include <chrono>
#include <cstdint>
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
  void SetProgress(ProgressPhase phase, std::uint32_t done, std::uint32_t total) override;
  void ClearProgressDisplay() override;
  void ShowRestartPicture(bool show) override;
  void EnableControl(int, bool) override {}

  // Human text on standard error, unless quiet.
  void Say(const std::string& text);
  std::string InfoText() const;
  std::string DeviceText() const;
  void EndProgressLine();

 private:
  void DrawProgress();

  const bool quiet_, json_, tty_;
  mutable std::mutex mutex_;
  std::string info_, device_, step_;
  ProgressPhase phase_ = ProgressPhase::kIdle;
  std::uint32_t high_ = 0, pos_ = 0;
  int lastPercentShown_ = -1;
  bool lineOpen_ = false;
  std::chrono::steady_clock::time_point writeStart_{};
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace orva::cli
