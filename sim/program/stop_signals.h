// The programs' stop signals (SIGINT, SIGTERM) go to the thread that waits for them, not to the MIDI
// threads: blocked before any thread starts, and awaited with sigwait.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace orva::sim {

inline sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

}  // namespace orva::sim
