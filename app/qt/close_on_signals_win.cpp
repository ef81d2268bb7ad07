// Built only on a Windows machine with Qt: the mingw-w64 cross build has no Qt, so no window. A window
// started from a console gets the console's events; one started from Explorer has no console and
// none of them, and closes only as a window does.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <QDialog>
#include <QMetaObject>
#include <QPointer>

#include "app/qt/close_on_signals.h"

namespace orva {
namespace {

QPointer<QDialog> g_dialog;

// Runs on a thread the system starts for the event: the window is closed on its own thread.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_dialog) QMetaObject::invokeMethod(g_dialog.data(), "reject", Qt::QueuedConnection);
      // After a close, logoff or shutdown the system ends the process once this returns (or after
      // its grace time of a few seconds); main's return ends it first when the window closes in time.
      if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void CloseOnSignals(QDialog* dialog) {
  g_dialog = dialog;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace orva
