// A full update of the main image against the in-process simulator with zero device latency: wall
// time and CPU time of the whole process (updater and simulator together), less the sequence's
// fixed pauses (500 ms after update mode, 2 s after Finish Update).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "tests/support/rig.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  double bestWall = 1e9, bestCpu = 1e9;
  for (int run = 0; run < runs; ++run) {
    orva::test::Rig rig({}, orva::EmbeddedCatalogue(), 1.0);
    rig.controller->OnInitDialog();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    rig.controller->OnExecute();
    rig.RunUntilIdle(std::chrono::seconds(600));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                       seconds(before.ru_stime);
    if (rig.controller->LastOutcome().kind != orva::ProcedureOutcome::kCompleted) {
      std::fprintf(stderr, "run %d did not complete\n", run);
      return 1;
    }
    const double fixedPauses = 2.5;
    bestWall = std::min(bestWall, wall - fixedPauses);
    bestCpu = std::min(bestCpu, cpu);
  }
  std::printf(
      "loopback update: %.3f s wall without the fixed pauses, %.3f s CPU (updater and simulator), best of "
      "%d\n",
      bestWall, bestCpu, runs);
  return 0;
}
