#include "app/win32/updater_window.h"

#include <commctrl.h>

#include "app/core/discovery.h"
#include "app/core/instance_slot.h"
#include "resources/dialog_templates.h"
#include "resources/texts.h"

namespace orva {
namespace {

constexpr int kMainTemplate = 103;
constexpr int kAboutTemplate = 100;

// The core's texts are UTF-8 (ASCII but for the names of ports).
std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

HICON LoadArtIcon(int size) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconArt), IMAGE_ICON,
                                       size, size, LR_DEFAULTCOLOR));
}

// The About box: template 100, the program's title in its field and its version in its line.
INT_PTR CALLBACK AboutProc(HWND box, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG: {
      SetDlgItemTextW(box, kAboutTitleFieldId, Widen(kAppTitle).c_str());
      wchar_t line[256] = {};
      GetDlgItemTextW(box, kAboutVersionLineId, line, 256);
      std::wstring text = line;
      if (auto at = text.find(L"%1"); at != std::wstring::npos) text.replace(at, 2, Widen(kAppVersion));
      SetDlgItemTextW(box, kAboutVersionLineId, text.c_str());
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        EndDialog(box, LOWORD(wParam));
        return TRUE;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

BOOL CALLBACK CloseOwnedBox(HWND window, LPARAM owner) {
  if (GetWindow(window, GW_OWNER) == reinterpret_cast<HWND>(owner)) PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

CWin32UpdaterDialog::CWin32UpdaterDialog(std::shared_ptr<IMidiSystem> system, int instance,
                                         const IFirmwareCatalogue& catalogue, const CClock& clock)
    : system_(std::move(system)), instance_(instance) {
  controller_ =
      std::make_unique<CUpdaterController>(system_, *this, ExpectedPortName(instance_), catalogue, clock);
}

CWin32UpdaterDialog::~CWin32UpdaterDialog() {
  Teardown();
  if (icon_ != nullptr) DestroyIcon(icon_);
  if (smallIcon_ != nullptr) DestroyIcon(smallIcon_);
}

void CWin32UpdaterDialog::DoModal() {
  windowThread_ = GetCurrentThreadId();
  DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kMainTemplate), nullptr, DialogProc,
                  reinterpret_cast<LPARAM>(this));
  Teardown();
}

void CWin32UpdaterDialog::RequestClose() {
  if (HWND window = window_) PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
}

INT_PTR CALLBACK CWin32UpdaterDialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<CWin32UpdaterDialog*>(lParam);
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    self->window_ = window;
  }
  auto* self = reinterpret_cast<CWin32UpdaterDialog*>(GetWindowLongPtrW(window, DWLP_USER));
  return self == nullptr ? FALSE : self->OnMessage(message, wParam, lParam);
}

INT_PTR CWin32UpdaterDialog::OnMessage(UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog();
      // The focus goes to the first control that takes it: Execute.
      return TRUE;
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) OnCommand(LOWORD(wParam));
      return TRUE;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == kAboutCommand) {
        ShowAbout();
        return TRUE;
      }
      return FALSE;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(icon_);
    case WM_DEVICECHANGE:
      // Resumes an update that awaits the device's restart; the port watcher sees the same change.
      if (!closing_) controller_->OnDeviceChange();
      return FALSE;
    case kRunPostedMessage:
      RunPosted();
      return TRUE;
    case WM_DESTROY:
      Teardown();
      return FALSE;
    default:
      return FALSE;
  }
}

void CWin32UpdaterDialog::OnInitDialog() {
  if (HMENU menu = GetSystemMenu(window_, FALSE); menu != nullptr && LoadText(IDS_ABOUTBOX)[0] != '\0') {
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kAboutCommand, Widen(LoadText(IDS_ABOUTBOX)).c_str());
  }
  icon_ = LoadArtIcon(GetSystemMetrics(SM_CXICON));
  smallIcon_ = LoadArtIcon(GetSystemMetrics(SM_CXSMICON));
  SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
  SetWindowTextW(window_, Widen(InstanceTitle(instance_)).c_str());
  // The window shows at once: the search for the device runs off this thread, and its outcome, like
  // each change of the ports, comes back through the message queue.
  controller_->OnInitDialog([this](std::function<void()> update) { Post(std::move(update)); });
}

void CWin32UpdaterDialog::OnCommand(int id) {
  if (closing_) return;
  switch (id) {
    case IDC_EXECUTE:
      // Enter presses Execute; a disabled Execute does nothing.
      if (IsWindowEnabled(Item(IDC_EXECUTE))) controller_->OnExecute();
      break;
    case IDC_EXIT:  // also Escape and the close box
      Teardown();
      EndDialog(window_, IDCANCEL);
      break;
    case IDC_RESCAN:
      controller_->OnRescanDevice();
      break;
    case IDC_VERSION_CHECK:
      controller_->OnVersionCheck();
      break;
    default:
      break;
  }
}

void CWin32UpdaterDialog::ShowAbout() {
  DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAboutTemplate), window_, AboutProc, 0);
}

void CWin32UpdaterDialog::Teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  {
    std::lock_guard lock(boxMutex_);
    closing_ = true;
  }
  boxCv_.notify_all();
  // A box open on this thread closes when its loop next runs.
  if (HWND window = window_)
    EnumThreadWindows(windowThread_, CloseOwnedBox, reinterpret_cast<LPARAM>(window));
  // Stops the port watcher, and stops and joins the receiver and any worker; a worker waiting on a
  // box returned above.
  controller_->OnDestroy();
  std::lock_guard lock(postMutex_);
  posted_.clear();
}

void CWin32UpdaterDialog::Post(std::function<void()> update, Slot slot) {
  if (closing_) return;
  if (GetCurrentThreadId() == windowThread_) {
    update();
    return;
  }
  bool first = false;
  {
    std::lock_guard lock(postMutex_);
    if (slot != Slot::kNone) {
      for (auto it = posted_.rbegin(); it != posted_.rend() && it->slot != Slot::kNone; ++it) {
        if (it->slot == slot) {
          it->run = std::move(update);
          return;
        }
      }
    }
    posted_.push_back({std::move(update), slot});
    first = !wakePending_;
    wakePending_ = true;
  }
  // One message wakes the window for everything posted until it runs.
  if (first) PostMessageW(window_, kRunPostedMessage, 0, 0);
}

void CWin32UpdaterDialog::RunPosted() {
  // What was posted before this message, one at a time from the front: an update that shows a box
  // runs the box's loop, which runs this again for the updates after it, in their order. What is
  // posted from now on waits for the next message, so that input is read in between.
  std::size_t count = 0;
  {
    std::lock_guard lock(postMutex_);
    wakePending_ = false;
    count = posted_.size();
  }
  for (; count > 0 && !closing_; --count) {
    Posted next;
    {
      std::lock_guard lock(postMutex_);
      if (posted_.empty()) return;
      next = std::move(posted_.front());
      posted_.pop_front();
    }
    next.run();
  }
}

void CWin32UpdaterDialog::ShowBox(UINT icon, const std::wstring& text, const std::wstring& title) {
  if (closing_) return;
  if (GetCurrentThreadId() == windowThread_) {
    MessageBoxW(window_, text.c_str(), title.c_str(), MB_OK | icon);
    return;
  }
  // A worker waits until the operator has closed the box, or until the window begins to close.
  auto done = std::make_shared<bool>(false);
  Post([this, icon, text, title, done] {
    MessageBoxW(window_, text.c_str(), title.c_str(), MB_OK | icon);
    {
      std::lock_guard lock(boxMutex_);
      *done = true;
    }
    boxCv_.notify_all();
  });
  std::unique_lock lock(boxMutex_);
  boxCv_.wait(lock, [&] { return *done || closing_.load(); });
}

void CWin32UpdaterDialog::ShowError(unsigned textId) {
  ShowBox(MB_ICONERROR, Widen(LoadText(textId)), Widen(LoadText(IDS_ERROR_TITLE)));
}

void CWin32UpdaterDialog::ShowInfo(const std::string& text, const std::string& title) {
  ShowBox(MB_ICONINFORMATION, Widen(text), Widen(title));
}

void CWin32UpdaterDialog::SetStatusText(const std::string& text) {
  Post([this, line = Widen(text)] { SetDlgItemTextW(window_, IDC_STATUS, line.c_str()); }, Slot::kStatus);
}
void CWin32UpdaterDialog::SetStepText(const std::string& text) {
  Post([this, line = Widen(text)] { SetDlgItemTextW(window_, IDC_STEP, line.c_str()); });
}
void CWin32UpdaterDialog::SetDeviceText(const std::string& text) {
  Post([this, lines = Widen(text)] { SetDlgItemTextW(window_, IDC_DEVICE_MESSAGE, lines.c_str()); });
}
void CWin32UpdaterDialog::SetProgress(ProgressPhase, std::uint32_t done, std::uint32_t total) {
  // The bar counts in ints; an image is far below their range.
  Post(
      [this, done = static_cast<int>(done), total = static_cast<int>(total)] {
        SendMessageW(Item(IDC_PROGRESS), PBM_SETRANGE32, 0, total);
        SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, static_cast<WPARAM>(done), 0);
      },
      Slot::kProgress);
}
void CWin32UpdaterDialog::ClearProgressDisplay() {
  Post([this] {
    SetDlgItemTextW(window_, IDC_STEP, L"");
    SetDlgItemTextW(window_, IDC_STATUS, L"");
    SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, 0, 0);
  });
}
void CWin32UpdaterDialog::ShowRestartPicture(bool show) {
  Post([this, show] { ShowWindow(Item(IDC_RESTART_PICTURE), show ? SW_SHOW : SW_HIDE); });
}
void CWin32UpdaterDialog::EnableControl(int controlId, bool enable) {
  Post([this, controlId, enable] {
    if (HWND control = Item(controlId)) EnableWindow(control, enable ? TRUE : FALSE);
  });
}

}  // namespace orva
