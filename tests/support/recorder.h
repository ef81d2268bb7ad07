// Operator feedback for tests: logs every call in order.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "update/feedback.h"

namespace orva::test {

class CRecorder : public IOperatorFeedback {
 public:
  void ShowError(unsigned id) override {
    Log("ShowError(" + std::to_string(id) + ")");
    // What the window's thread does while the box is open (a modal box runs the event loop).
    if (onError) onError(id);
  }
  std::function<void(unsigned)> onError;
  // Called after every logged call, on the caller's thread.
  std::function<void(const std::string&)> onCall;
  void ShowInfo(const std::string& text, const std::string& title) override {
    {
      std::lock_guard lock(mutex_);
      infoText_ = text;
    }
    Log("ShowInfo(" + title + ")");
  }
  void SetStatusText(const std::string& t) override { Set("status", t, "SetStatusText(" + t + ")"); }
  void SetStepText(const std::string& t) override { Set("step", t, "SetStepText(" + t + ")"); }
  void SetDeviceText(const std::string& t) override { Set("device", t, "SetDeviceText"); }
  void SetProgress(ProgressPhase phase, std::uint32_t done, std::uint32_t total) override {
    static const char* const kPhases[] = {"idle", "erase", "write", "verify"};
    {
      std::lock_guard lock(mutex_);
      state_["phase"] = kPhases[static_cast<int>(phase)];
      state_["range"] = "0.." + std::to_string(total);
    }
    Set("pos", std::to_string(done), "", false);
  }
  void ClearProgressDisplay() override {
    {
      std::lock_guard lock(mutex_);
      state_["step"] = "";
      state_["status"] = "";
      state_["pos"] = "0";
    }
    Log("ClearProgressDisplay");
  }
  void ShowRestartPicture(bool s) override {
    Set("picture", s ? "1" : "0", std::string("ShowRestartPicture(") + (s ? "1" : "0") + ")");
  }
  // Execute and Rescan Device are logged as they change ("Execute(1)", "Rescan(0)"), the other
  // controls only kept.
  void EnableControl(int id, bool e) override {
    Enable(id, e);
    const std::string on = e ? "(1)" : "(0)";
    if (id == IDC_EXECUTE) Log("Execute" + on);
    if (id == IDC_RESCAN) Log("Rescan" + on);
  }

  // --- for assertions
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls from the first one equal to from (inclusive).
  std::vector<std::string> CallsFrom(const std::string& from) const {
    auto all = Calls();
    auto it = std::find(all.begin(), all.end(), from);
    return std::vector<std::string>(it, all.end());
  }
  std::string State(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = state_.find(key);
    return it == state_.end() ? "" : it->second;
  }
  bool Enabled(int id) const {
    std::lock_guard lock(mutex_);
    auto it = enabled_.find(id);
    return it == enabled_.end() || it->second;  // controls start enabled
  }
  std::string Info() const {
    std::lock_guard lock(mutex_);
    return infoText_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void Log(const std::string& c) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(c);
    }
    if (onCall) onCall(c);
  }
  void Set(const std::string& key, const std::string& value, const std::string& call, bool log = true) {
    {
      std::lock_guard lock(mutex_);
      state_[key] = value;
    }
    if (log && !call.empty()) Log(call);
  }
  void Enable(int id, bool e) {
    std::lock_guard lock(mutex_);
    enabled_[id] = e;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> state_;
  std::map<int, bool> enabled_;
  std::string infoText_;
};

}  // namespace orva::test
