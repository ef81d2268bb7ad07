// The system's requests to stop close the window as Exit does, so that the MIDI clients are closed
// in order. The platform's part: close_on_signals_posix.cpp (SIGINT, SIGTERM) and
// close_on_signals_win.cpp (the console's Ctrl+C, Ctrl+Break and close).
#pragma once

class QDialog;

namespace orva {

void CloseOnSignals(QDialog* dialog);

}  // namespace orva
