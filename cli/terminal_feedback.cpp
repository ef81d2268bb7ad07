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
    // While bytes are written or blocks read back, the status line's count is drawn as the
    // progress bar instead.
    const bool counting =
        (phase_ == ProgressPhase::kWrite || phase_ == ProgressPhase::kVerify) && pos_ < high_;
    if (text.empty() || counting) return;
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

void CTerminalFeedback::SetProgress(ProgressPhase phase, std::uint32_t done, std::uint32_t total) {
  std::lock_guard lock(mutex_);
  if (phase != phase_ || total != high_) {
    phase_ = phase;
    high_ = total;
    lastPercentShown_ = -1;
    writeStart_ = std::chrono::steady_clock::now();
  }
  pos_ = done;
  DrawProgress();
}

void CTerminalFeedback::ClearProgressDisplay() {
  std::lock_guard lock(mutex_);
  step_.clear();
  phase_ = ProgressPhase::kIdle;
  pos_ = 0;
}

void CTerminalFeedback::ShowRestartPicture(bool show) {
  if (show)
    Say("Restart the ORVA T9 now (power it off and on); the update goes on by itself when it is back.");
}

void CTerminalFeedback::DrawProgress() {
  if (quiet_ || high_ == 0) return;
  const auto now = std::chrono::steady_clock::now();
  const int percent = static_cast<int>(100.0 * pos_ / high_);
  if (phase_ == ProgressPhase::kVerify) {
    // Blocks read back, not bytes.
    if (tty_ && pos_ < high_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    if (!tty_ && percent / 5 == lastPercentShown_ / 5 && pos_ < high_) return;
    lastDraw_ = now;
    lastPercentShown_ = percent;
    std::fprintf(
        stderr,
        tty_ ? "\r[verify] %3d%% %u / %u blocks read back " : "[verify] %d%% %u / %u blocks read back\n",
        percent, pos_, high_);
    lineOpen_ = tty_;
    std::fflush(stderr);
    return;
  }
  if (phase_ != ProgressPhase::kWrite) return;
  const double seconds = std::chrono::duration<double>(now - writeStart_).count();
  const double rate = seconds > 0 ? pos_ / seconds : 0;
  const double left = rate > 0 ? (high_ - pos_) / rate : 0;
  if (tty_) {
    if (pos_ < high_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(static_cast<std::uint64_t>(kWidth) * pos_ / high_);
    std::fprintf(stderr, "\r[%s] %3d%% [%.*s%.*s] %7.2f / %.2f MiB  %6.1f KiB/s  %2d:%02d left ",
                 step_.c_str(), percent, filled, "##############################", kWidth - filled,
                 "..............................", pos_ / 1048576.0, high_ / 1048576.0, rate / 1024.0,
                 static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    lineOpen_ = true;
  } else {
    if (percent / 5 == lastPercentShown_ / 5 && pos_ < high_) return;
    lastPercentShown_ = percent;
    std::fprintf(stderr, "[%s] %d%% %u / %u bytes, %.1f KiB/s\n", step_.c_str(), percent, pos_, high_,
                 rate / 1024.0);
  }
  std::fflush(stderr);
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
