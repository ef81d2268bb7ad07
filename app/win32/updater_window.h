// CK2vUpdatorDlg on Windows: the updater's one window as a native dialog, built from dialog
// template 103 of the program's resources (updater.rc), over the same controller as the Qt window
// and the command-line updater.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/core/controller.h"
#include "update/feedback.h"

namespace orva {

// The message that tells the window's thread that functions wait for it (see Post).
inline constexpr UINT kRunPostedMessage = WM_APP + 1;
// The system menu's About entry.
inline constexpr UINT kAboutCommand = 0x0010;

class CWin32UpdaterDialog : public IOperatorFeedback {
 public:
  // instance: the slot this process holds, for the title and the device's name.
  CWin32UpdaterDialog(std::shared_ptr<IMidiSystem> system, int instance,
                      const IFirmwareCatalogue& catalogue = EmbeddedCatalogue(),
                      const CClock& clock = CClock());
  ~CWin32UpdaterDialog() override;
  CWin32UpdaterDialog(const CWin32UpdaterDialog&) = delete;
  CWin32UpdaterDialog& operator=(const CWin32UpdaterDialog&) = delete;

  // Runs the window modally and returns when it has closed.
  void DoModal();
  // Closes the window as Exit does; from any thread.
  void RequestClose();
  CUpdaterController& Controller() { return *controller_; }

  // IOperatorFeedback: safe from any thread; one thread's calls take effect in call order.
  void ShowError(unsigned textId) override;
  void ShowInfo(const std::string& text, const std::string& title) override;
  void SetStatusText(const std::string& text) override;
  void SetStepText(const std::string& text) override;
  void SetDeviceText(const std::string& text) override;
  void SetProgress(ProgressPhase phase, std::uint32_t done, std::uint32_t total) override;
  void ClearProgressDisplay() override;
  void ShowRestartPicture(bool show) override;
  void EnableControl(int controlId, bool enable) override;

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  void OnCommand(int id);
  void ShowAbout();
  void Teardown();
  // What an update sets, where only its latest value counts: the status line and the progress bar.
  enum class Slot { kNone, kStatus, kProgress };
  // Runs update on the window's thread, after what was posted before, unless the window is closing
  // by then: at once on that thread, otherwise through kRunPostedMessage. An update of a slot takes
  // the place of that slot's update not yet run, when only other slots' updates were posted since:
  // a write reports every block, faster than the window draws, and the window stays responsive by
  // drawing only the latest line and bar.
  void Post(std::function<void()> update, Slot slot = Slot::kNone);
  void RunPosted();
  void ShowBox(UINT icon, const std::wstring& text, const std::wstring& title);
  HWND Item(int id) const { return GetDlgItem(window_, id); }

  std::shared_ptr<IMidiSystem> system_;
  const int instance_;
  std::unique_ptr<CUpdaterController> controller_;
  std::atomic<HWND> window_{nullptr};
  DWORD windowThread_ = 0;
  HICON icon_ = nullptr;
  HICON smallIcon_ = nullptr;

  std::mutex postMutex_;
  struct Posted {
    std::function<void()> run;
    Slot slot = Slot::kNone;
  };
  std::deque<Posted> posted_;
  // A kRunPostedMessage is on its way.
  bool wakePending_ = false;
  // Closing has begun: blocking calls from workers return at once from here on.
  std::atomic<bool> closing_{false};
  std::mutex boxMutex_;
  std::condition_variable boxCv_;
  bool tornDown_ = false;
};

}  // namespace orva
