/*
 * Shows the operator how an update goes: errors, status lines and progress go to err_, the info
 * text to out_. SetProgress records phase and position and hands over to DrawErase or
 * DrawProgress, which redraw one line in place on a terminal and print whole lines elsewhere.
 * lineOpen_ remembers that a redrawn line still lacks its newline, and Say and ShowError close it
 * before they print. mutex_ guards the changing state and is not recursive: the private methods
 * expect it to be held already.
 */
#include "cli/terminal_feedback.h"

#include <cstdio>

#include "resources/texts.h"

namespace orva::cli {
namespace {

// Drops each CR, turns each LF into a space and trims the spaces at the end: "A\r\nB\r\n" becomes
// "A B".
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

void CTerminalFeedback::CloseLineLocked() {
  if (lineOpen_) {
    std::fputc('\n', err_);
    lineOpen_ = false;
  }
}

void CTerminalFeedback::EndProgressLine() {
  std::lock_guard lock(mutex_);
  CloseLineLocked();
}

void CTerminalFeedback::Say(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (quiet_) return;
  CloseLineLocked();
  std::fprintf(err_, "orva-t9: %s\n", text.c_str());
}

void CTerminalFeedback::ShowError(unsigned textId) {
  std::lock_guard lock(mutex_);
  CloseLineLocked();
  // Errors are shown even when quiet: they are the result.
  std::fprintf(err_, "orva-t9: error: %s\n", LoadText(textId));
}

// Keeps the text for InfoText in every case; with json_ set it is not printed, as standard output
// then belongs to the JSON document. Quiet does not silence it.
void CTerminalFeedback::ShowInfo(const std::string& text, const std::string&) {
  std::lock_guard lock(mutex_);
  info_ = text;
  if (!json_) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }
}

void CTerminalFeedback::SetStatusText(const std::string& text) {
  {
    // The lock ends with this block because Say takes mutex_ again; holding it across that call
    // could deadlock.
    std::lock_guard lock(mutex_);
    // While the device erases, bytes are written or blocks read back, the status line is drawn as
    // the progress instead.
    const bool counting =
        phase_ == ProgressPhase::kErase ||
        ((phase_ == ProgressPhase::kWrite || phase_ == ProgressPhase::kVerify) && pos_ < high_);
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
  const auto now = std::chrono::steady_clock::now();
  if (phase != phase_ || total != high_) {
    // This has to come before phase_ and writeStart_ change. The ended write counts up to its last
    // progress only: begun at 0 s, last progress at 40 s, read-back from 45 s on, adds 40 s.
    if (phase_ == ProgressPhase::kWrite) writeTime_ += lastWriteProgress_ - writeStart_;
    phase_ = phase;
    high_ = total;
    lastPercentShown_ = -1;
    writeStart_ = now;
  }
  if (phase == ProgressPhase::kWrite) lastWriteProgress_ = now;
  pos_ = done;
  if (phase == ProgressPhase::kErase) {
    DrawErase(done >= total);
    return;
  }
  DrawProgress();
}

void CTerminalFeedback::ClearProgressDisplay() {
  std::lock_guard lock(mutex_);
  // Adds the open write now; with phase_ idle afterwards, WriteSeconds does not count it a second
  // time.
  if (phase_ == ProgressPhase::kWrite) writeTime_ += lastWriteProgress_ - writeStart_;
  step_.clear();
  phase_ = ProgressPhase::kIdle;
  pos_ = 0;
}

double CTerminalFeedback::WriteSeconds() const {
  std::lock_guard lock(mutex_);
  auto total = writeTime_;
  if (phase_ == ProgressPhase::kWrite) total += lastWriteProgress_ - writeStart_;
  return std::chrono::duration<double>(total).count();
}

void CTerminalFeedback::ShowRestartPicture(bool show) {
  if (show)
    Say("Restart the ORVA T9 now (power it off and on); the update goes on by itself when it is back.");
}

// eraseDone_ starts true, so the first unfinished call opens pass 1 with no busy reply, and each
// further one counts a reply. Three unfinished calls and a finished one show waiting, reply 1,
// reply 2 and "done, after 2 busy reply(s)".
void CTerminalFeedback::DrawErase(bool done) {
  if (!done && eraseDone_) {
    ++erasePass_;
    eraseBusy_ = 0;
    eraseDone_ = false;
  } else if (!done) {
    ++eraseBusy_;
  } else {
    eraseDone_ = true;
  }
  if (quiet_) return;
  char text[160];
  if (done)
    std::snprintf(text, sizeof text, "[%s] erase %d: done%s", step_.c_str(), erasePass_,
                  eraseBusy_ > 0 ? (", after " + std::to_string(eraseBusy_) + " busy reply(s)").c_str() : "");
  else if (eraseBusy_ == 0)
    std::snprintf(text, sizeof text, "[%s] erase %d: waiting for the device", step_.c_str(), erasePass_);
  else
    std::snprintf(text, sizeof text, "[%s] erase %d: the device is busy (reply %d)", step_.c_str(),
                  erasePass_, eraseBusy_);
  if (tty_) {
    // Padding to 60 columns wipes what a longer text left behind on the line.
    std::fprintf(err_, "\r%-60s", text);
    lineOpen_ = !done;
    if (done) std::fputc('\n', err_);
  } else {
    std::fprintf(err_, "%s\n", text);
  }
  std::fflush(err_);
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
        err_,
        tty_ ? "\r[verify] %3d%% %u / %u blocks read back " : "[verify] %d%% %u / %u blocks read back\n",
        percent, pos_, high_);
    lineOpen_ = tty_;
    std::fflush(err_);
    return;
  }
  if (phase_ != ProgressPhase::kWrite) return;
  // The rate is the mean since this count began: 300000 of 900000 bytes after 10 s give 30000
  // bytes/s and 20 s left. A divisor of 0 gives 0 instead.
  const double seconds = std::chrono::duration<double>(now - writeStart_).count();
  const double rate = seconds > 0 ? pos_ / seconds : 0;
  const double left = rate > 0 ? (high_ - pos_) / rate : 0;
  if (tty_) {
    if (pos_ < high_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    constexpr int kWidth = 30;
    // Widened to 64 bits because 30 * pos_ overflows 32 bits above about 143 million bytes. Half
    // the bytes fill 15 of the 30 places.
    const int filled = static_cast<int>(static_cast<std::uint64_t>(kWidth) * pos_ / high_);
    std::fprintf(err_, "\r[%s] %3d%% [%.*s%.*s] %7.2f / %.2f MiB  %6.1f KiB/s  %2d:%02d left ", step_.c_str(),
                 percent, filled, "##############################", kWidth - filled,
                 "..............................", pos_ / 1048576.0, high_ / 1048576.0, rate / 1024.0,
                 static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    lineOpen_ = true;
  } else {
    // Integer division cuts the percentages into steps of 5: after a line at 12, 14 prints nothing
    // and 15 does. The full count is printed whatever the step.
    if (percent / 5 == lastPercentShown_ / 5 && pos_ < high_) return;
    lastPercentShown_ = percent;
    std::fprintf(err_, "[%s] %d%% %u / %u bytes, %.1f KiB/s\n", step_.c_str(), percent, pos_, high_,
                 rate / 1024.0);
  }
  std::fflush(err_);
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
