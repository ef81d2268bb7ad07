// What orva-t9 needs from the system it runs on, each in a file per platform (platform_posix.cpp,
// platform_win.cpp).
#pragma once

#include "cli/cli.h"

namespace orva::cli {

// This process's id, for the names of its MIDI clients.
long ProcessId();

// Whether standard error is a terminal (the progress line redraws itself there).
bool StderrIsTerminal();

// Lets the system's requests to stop raise stop, with a signal's number: SIGINT and SIGTERM on
// Linux; on Windows Ctrl+C and Ctrl+Break as SIGINT, and closing the console, logging off or
// shutting down as SIGTERM. Called once, before any other thread starts.
void RaiseStopOnSignals(CStopRequest& stop);

}  // namespace orva::cli
