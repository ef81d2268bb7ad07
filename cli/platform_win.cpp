#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <io.h>
#include <windows.h>

#include <csignal>
#include <cstdio>

#include "cli/platform.h"

namespace orva::cli {
namespace {

CStopRequest* g_stop = nullptr;

// Runs on a thread the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_stop->Raise(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_stop->Raise(SIGTERM);
      // The system ends the process as soon as this returns (or after its own grace time of a few
      // seconds): the running command has that long to close its ports, and main's return ends
      // the process with its exit code first.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

void RaiseStopOnSignals(CStopRequest& stop) {
  g_stop = &stop;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace orva::cli
