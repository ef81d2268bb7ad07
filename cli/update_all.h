// orva-t9 update --all: every device on the host's ports updated at once, each by a child process
// of its own (another run of orva-t9, update --instance N --device TEXT --json), and the children's
// ends gathered into one account.
#pragma once

#include <string>
#include <vector>

#include "cli/child_process.h"
#include "cli/cli.h"
#include "cli/command_line.h"

namespace orva::cli {

// How one device's update ended.
struct DeviceResult {
  int instance = 0;
  std::string device;  // the text its updater looked for
  int exitCode = kExitFailure;
  std::string message;  // its updater's result, or why there is none
  double seconds = 0;
  std::string run;                  // its updater's own document, as it printed it; empty when none
  std::vector<std::string> errors;  // its updater's "orva-t9: error: " lines
};

// What a child's end says: its document's message and its exit code; a failure (1) when it died by
// a signal or printed no document. seconds: how long it ran, when its document does not say.
DeviceResult ReadChildEnd(int instance, const std::string& device, const ChildEnd& end, double seconds);

// The run's exit code: 0 when every device completed its update, else the code of the
// lowest-numbered instance that did not, so that the same ends give the same code in any order.
int AllExitCode(const std::vector<DeviceResult>& results);

// The line printed as a device's update ends; on a failure also its exit code, and its updater's
// error lines under it.
std::string ResultLine(const DeviceResult& result);

// The closing table: a row per device in instance order.
std::string ResultTable(std::vector<DeviceResult> results);

// The arguments of the updater of one device.
std::vector<std::string> ChildArgs(const RunOptions& options, int instance, const std::string& device);

// Runs update --all; returns the exit code.
int UpdateAll(const CliHost& host, const RunOptions& options);

}  // namespace orva::cli
