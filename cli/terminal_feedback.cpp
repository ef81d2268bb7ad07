#include "cli/terminal_feedback.h"

#include <cstdio>

#include "resources/texts.h"

namespace orva::cli {
namespace {

std::string OneLine(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') continue;
    out += text[i] == '\n' ? ' ' : text[i];
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

void CTerminalFeedback::EndProgressLine() {
  std::lock_guard lock(mutex_);
  if (lineOpen_) {
    std::fputc('\n', stderr);
    lineOpen_ = false;
  }
}

void CTerminalFeedback::Say(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (quiet_) return;
  if (lineOpen_) {
    std::fputc('\n', stderr);
    lineOpen_ = false;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

void CTerminalFeedback::ShowError(unsigned textId) {
  {
    std::lock_guard lock(mutex_);
    lastError_ = textId;
    if (lineOpen_) {
      std::fputc('\n', stderr);
      lineOpen_ = false;
    }
    // Errors are shown even when quiet: they are the result.
    std::fprintf(stderr, "%s: %s\n", LoadText(IDS_ERROR_TITLE), LoadText(textId));
  }
}

void CTerminalFeedback::ShowInfo(const std::string& text, const std::string&) {
  std::lock_guard lock(mutex_);
  info_ = text;
  if (!json_) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

void CTerminalFeedback::SetStatusText(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    // The transmit count and the read-back count are drawn as the progress bar.
    if (text.rfind("Data transmit", 0) == 0) verifying_ = false;
    if (text.rfind("Verifying", 0) == 0) verifying_ = true;
    if (text.rfind("Data transmit", 0) == 0 || text.rfind("Verifying", 0) == 0 || text.empty()) return;
  }
  Say(text);
}

void CTerminalFeedback::SetStepText(const std::string& text) {
  std::lock_guard lock(mutex_);
  step_ = text;
}

void CTerminalFeedback::SetDeviceText(const std::string& text) {
  std::lock_guard lock(mutex_);
  device_ = OneLine(text);
}

void CTerminalFeedback::SetProgressRange(int, int high) {
  std::lock_guard lock(mutex_);
  high_ = high;
  pos_ = 0;
  lastPercentShown_ = -1;
  writeStart_ = std::chrono::steady_clock::now();
}

void CTerminalFeedback::SetProgressPos(int position) {
  std::lock_guard lock(mutex_);
  pos_ = position;
  DrawProgress();
}

void CTerminalFeedback::ClearProgressDisplay() {
  std::lock_guard lock(mutex_);
  step_.clear();
  pos_ = 0;
}

void CTerminalFeedback::ShowRestartPicture(bool show) {
  if (show)
    Say("Restart the ORVA T9 now (power it off and on); the update goes on by itself when it is back.");
}

void CTerminalFeedback::DrawProgress() {
  if (quiet_ || high_ <= 0) return;
  const auto now = std::chrono::steady_clock::now();
  const int percent = static_cast<int>(100.0 * pos_ / high_);
  if (verifying_) {
    // Blocks read back, not bytes.
    if (tty_ && pos_ < high_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    if (!tty_ && percent / 5 == lastPercentShown_ / 5 && pos_ < high_) return;
    lastDraw_ = now;
    lastPercentShown_ = percent;
    std::fprintf(
        stderr,
        tty_ ? "\r[verify] %3d%% %d / %d blocks read back " : "[verify] %d%% %d / %d blocks read back\n",
        percent, pos_, high_);
    lineOpen_ = tty_;
    std::fflush(stderr);
    return;
  }
  if (high_ <= 100) return;  // the erase's 0..10 and the start's 0..100 are not drawn
  const double seconds = std::chrono::duration<double>(now - writeStart_).count();
  const double rate = seconds > 0 ? pos_ / seconds : 0;
  const double left = rate > 0 ? (high_ - pos_) / rate : 0;
  if (tty_) {
    if (pos_ < high_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    constexpr int kWidth = 30;
    const int filled = kWidth * pos_ / high_;
    std::fprintf(stderr, "\r[%s] %3d%% [%.*s%.*s] %7.2f / %.2f MiB  %6.1f KiB/s  %2d:%02d left ",
                 step_.c_str(), percent, filled, "##############################", kWidth - filled,
                 "..............................", pos_ / 1048576.0, high_ / 1048576.0, rate / 1024.0,
                 static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    lineOpen_ = true;
  } else {
    if (percent / 5 == lastPercentShown_ / 5 && pos_ < high_) return;
    lastPercentShown_ = percent;
    std::fprintf(stderr, "[%s] %d%% %d / %d bytes, %.1f KiB/s\n", step_.c_str(), percent, pos_, high_,
                 rate / 1024.0);
  }
  std::fflush(stderr);
}

unsigned CTerminalFeedback::LastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}
std::string CTerminalFeedback::InfoText() const {
  std::lock_guard lock(mutex_);
  return info_;
}
std::string CTerminalFeedback::DeviceText() const {
  std::lock_guard lock(mutex_);
  return device_;
}

}  // namespace orva::cli
