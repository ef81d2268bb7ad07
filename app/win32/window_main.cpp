#include "app/win32/window_main.h"

#include <commctrl.h>

#include <string>

namespace orva {
namespace {

CWin32UpdaterDialog* g_dialog = nullptr;

// Runs on a thread the system starts for the event: the window closes on its own thread.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_dialog != nullptr) g_dialog->RequestClose();
      // After a close, logoff or shutdown the system ends the process once this returns; the
      // window's own end ends it first when it closes in time.
      if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void InitWindowControls() {
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
}

std::optional<CInstanceSlot> ClaimSlotOrRefuse() {
  std::string error;
  auto slot = CInstanceSlot::ClaimLowest(&error);
  if (!slot) {
    const std::wstring text(error.begin(), error.end());
    MessageBoxW(nullptr, text.c_str(), L"orva-t9-updater", MB_OK | MB_ICONWARNING);
  }
  return slot;
}

void CloseOnConsoleEvents(CWin32UpdaterDialog* dialog) {
  g_dialog = dialog;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace orva
