#include <signal.h>
#include <unistd.h>

#include <thread>

#include "cli/platform.h"

namespace orva::cli {

long ProcessId() { return static_cast<long>(getpid()); }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

void RaiseStopOnSignals(CStopRequest& stop) {
  // SIGINT and SIGTERM are blocked before any other thread starts, so that only one thread takes
  // them: it asks the running command to stop, which ends in order.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, &stop] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) == 0) stop.Raise(signal);
    }
  }).detach();
}

}  // namespace orva::cli
