/*
 * Reads the arguments once, left to right, so a later option overrides an earlier one, and stops
 * at the first it does not accept.
 */
#include "app/qt/window_arguments.h"

namespace orva {

std::optional<WindowOptions> ParseWindowArguments(const QStringList& arguments, QString* unknown) {
  const QString tracePrefix = QStringLiteral("--trace=");
  WindowOptions options;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument == QStringLiteral("--verify") || argument == QStringLiteral("--no-verify")) {
      options.verify = argument == QStringLiteral("--verify");
    } else if (argument == QStringLiteral("--trace") && i + 1 < arguments.size() &&
               !arguments[i + 1].isEmpty()) {
      // Stepping i here keeps the file name from being read as an option next; a trailing --trace
      // falls through to the refusal.
      options.trace = arguments[++i].toStdString();
    } else if (argument.startsWith(tracePrefix) && argument.size() > tracePrefix.size()) {
      options.trace = argument.mid(tracePrefix.size()).toStdString();
    } else {
      *unknown = argument;
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace orva
