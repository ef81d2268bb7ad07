// The window program's own arguments: the one place orva-t9-updater reads them.
#pragma once

#include <QStringList>
#include <optional>
#include <string>

namespace orva {

// The window program's own arguments, once QApplication has taken Qt's options out of them.
struct WindowOptions {
  bool verify = true;  // the read-back; --no-verify turns it off
  std::string trace;   // --trace FILE or --trace=FILE: every MIDI message in and out, to FILE
};

// nullopt for any argument but those above, which is then in *unknown: none is ignored.
std::optional<WindowOptions> ParseWindowArguments(const QStringList& arguments, QString* unknown);

// The line that tells how to start the program, for an error about its arguments.
inline constexpr const char* kWindowUsage = "usage: orva-t9-updater [--no-verify] [--trace FILE]";

}  // namespace orva
