// orva-t9: the headless updater for scripts, service benches and production lines.
#include "cli/cli.h"
#include "cli/platform.h"

int main(int argc, char** argv) {
  // The system's requests to stop (SIGINT, SIGTERM; Ctrl+C on Windows) ask the running command to
  // stop, which ends in order.
  static orva::cli::CStopRequest stop;
  orva::cli::RaiseStopOnSignals(stop);

  orva::cli::CliHost host;
  host.createSystem = [](const std::string& clientName) {
    return orva::CreateMidiSystem(clientName, orva::MidiSystemOpen::kNow, orva::cli::kOpenBoundMs);
  };
  host.errIsTerminal = orva::cli::StderrIsTerminal();
  host.stop = &stop;
  host.startChild = orva::cli::StartSelf;
  return orva::cli::Run(argc, argv, host);
}
