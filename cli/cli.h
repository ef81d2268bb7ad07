// The command line of orva-t9, apart from the process around it: what runs it gives the MIDI
// system, the streams and the stop that its signals raise, so that it also runs inside a test.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/child_process.h"
#include "midi/midi_system.h"
#include "protocol/clock.h"

namespace orva::cli {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,
  kExitUsage = 2,
  kExitNoDevice = 3,
  kExitIllegalDevice = 4,
  kExitRefused = 5,
  kExitTimeout = 6,
  kExitTransfer = 7,
  kExitPort = 8,
  kExitSlot = 9,
  kExitRestarts = 10,
  kExitOtherDevice = 11,
};

// A request to stop, from any thread (a signal's): the running command ends in order and the run
// exits with 128 + the signal's number.
class CStopRequest {
 public:
  void Raise(int signal);
  int Raised() const { return signal_; }

 private:
  friend class CStopRegistration;
  std::atomic<int> signal_{0};
  std::mutex mutex_;
  std::function<void()> onRaise_;  // under mutex_: stops what runs
};

// What a raised stop does, for as long as this lives: at once when it was raised already.
class CStopRegistration {
 public:
  CStopRegistration(CStopRequest* stop, std::function<void()> onRaise);
  ~CStopRegistration();
  CStopRegistration(const CStopRegistration&) = delete;
  CStopRegistration& operator=(const CStopRegistration&) = delete;

 private:
  CStopRequest* stop_;
};

// How long orva-t9 waits for a MIDI server to answer its new client before it counts the server
// absent: a server that still waits for a killed client answers after about 10 s, and a command
// then goes on as before; one that is stopped or wedged never answers, and the command ends (or,
// with --wait, goes on waiting for it) instead of hanging. The window waits 2 s: it shows at once
// and finds the device when the server answers later.
inline constexpr int kOpenBoundMs = 30000;

struct CliHost {
  // The host's MIDI systems, with this process's clients named clientName.
  std::function<std::shared_ptr<IMidiSystem>(const std::string& clientName)> createSystem;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool errIsTerminal = false;
  CStopRequest* stop = nullptr;
  // The clock of every wait of a device command: real time, or a test's manual clock.
  CClock clock;
  // update --all: starts another run of orva-t9 with these arguments (StartSelf, or a test's fake).
  std::function<std::unique_ptr<IChildProcess>(const std::vector<std::string>& args, std::string* error)>
      startChild;
};

// Parses argv and runs the command; returns the exit code.
int Run(int argc, const char* const* argv, const CliHost& host);

// The version of the JSON documents' shape ("schema" in each).
inline constexpr const char* kJsonSchema = "orva-t9/1";

}  // namespace orva::cli
