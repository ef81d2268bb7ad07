// orva-t9: the headless updater for scripts, service benches and production lines.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "cli/cli.h"

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are blocked before any other thread starts, so that only one thread takes
  // them: it asks the running command to stop, which ends in order.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  static orva::cli::CStopRequest stop;
  std::thread([signals] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) == 0) stop.Raise(signal);
    }
  }).detach();

  orva::cli::CliHost host;
  host.createSystem = [](const std::string& clientName) { return orva::CreateMidiSystem(clientName); };
  host.errIsTerminal = isatty(STDERR_FILENO) != 0;
  host.stop = &stop;
  return orva::cli::Run(argc, argv, host);
}
