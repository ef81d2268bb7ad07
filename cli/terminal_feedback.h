// Operator feedback on a terminal: texts and errors on the error stream, a progress bar on a
// terminal (a line every few percent otherwise), the version box on the output stream. Every line
// but the bar's begins with "orva-t9: ", an error's with "orva-t9: error: ".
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
  CTerminalFeedback(std::FILE* out, std::FILE* err, bool quiet, bool json, bool tty)
      : out_(out), err_(err), quiet_(quiet), json_(json), tty_(tty) {}

  void ShowError(unsigned textId) override;
  void ShowInfo(const std::string& text, const std::string& title) override;
  void SetStatusText(const std::string& text) override;
  void SetStepText(const std::string& text) override;
  void SetDeviceText(const std::string& text) override;
  void SetProgress(ProgressPhase phase, std::uint32_t done, std::uint32_t total) override;
  void ClearProgressDisplay() override;
  void ShowRestartPicture(bool show) override;
  void EnableControl(int, bool) override {}

  // Human text, unless quiet.
  void Say(const std::string& text);
  std::string InfoText() const;
  std::string DeviceText() const;
  void EndProgressLine();
  // Seconds spent writing blocks so far, from each write's first progress to its last.
  double WriteSeconds() const;

 private:
  void CloseLineLocked();
  void DrawProgress();
  void DrawErase(bool done);

  std::FILE* const out_;
  std::FILE* const err_;
  const bool quiet_, json_, tty_;
  mutable std::mutex mutex_;
  std::string info_, device_, step_;
  ProgressPhase phase_ = ProgressPhase::kIdle;
  std::uint32_t high_ = 0, pos_ = 0;
  int lastPercentShown_ = -1;
  bool lineOpen_ = false;
  // The erase: each wait for an answer shows as it begins; the first of a pass follows the request,
  // each later one a busy reply.
  int erasePass_ = 0, eraseBusy_ = 0;
  bool eraseDone_ = true;
  std::chrono::steady_clock::time_point writeStart_{};
  std::chrono::steady_clock::time_point lastDraw_{};
  std::chrono::steady_clock::duration writeTime_{};
  std::chrono::steady_clock::time_point lastWriteProgress_{};
};

}  // namespace orva::cli
