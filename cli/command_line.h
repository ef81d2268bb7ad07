// orva-t9's command line: the options every command shares and one subcommand, parsed once.
#pragma once

#include <string>

namespace orva::cli {

// The options, as the commands read them.
struct RunOptions {
  int instance = 0;  // 0: the lowest free slot
  std::string device;
  double waitSeconds = 0;
  double restartSeconds = 120;
  std::string trace;
  bool json = false;
  bool quiet = false;
  bool verify = true;  // --no-verify turns the read-back off
  bool all = false;    // update: every device found, each by a child process of its own
};

enum class Command {
  kList,
  kImages,
  kVersionCheck,
  kUpdate,
  kShown,       // --help or --version: the text to show is the message
  kUsageError,  // the command line does not parse: the message says why
};

struct CommandLine {
  Command command = Command::kUsageError;
  RunOptions options;
  std::string message;
};

CommandLine ParseCommandLine(int argc, const char* const* argv);

// Whether the command line asks for JSON, even one that does not parse.
bool WantsJson(int argc, const char* const* argv);

}  // namespace orva::cli
