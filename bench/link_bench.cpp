// The link's floor: N round trips of a 311-byte message (or of the size given second), each
// answered by a 7-byte Status Reply (or by a message of the size given third: 15 for an Identity
// Reply, 4,699 for a Memory Data Reply of 4,096 bytes), between two bare clients of the running JACK server
// on the project's own JACK backend. A round trip that gets no answer within 1 s is counted as a loss and
// sent again, as the updater does. The second line counts, for each side, the messages queued,
// written into a cycle and received, so that a loss can be placed in one process or in the server.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "midi/midi_system.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
long g_answers = 0;

// The first of ports whose name holds part; none when none does.
std::optional<orva::MidiPort> Find(const std::vector<orva::MidiPort>& ports, const std::string& part) {
  for (const auto& p : ports) {
    if (p.name.find(part) != std::string::npos) return p;
  }
  return std::nullopt;
}

void PrintCounters(const char* side, const orva::MidiLinkCounters& c) {
  std::printf(" %s queued %llu written %llu received %llu dropped %llu xruns %llu", side,
              static_cast<unsigned long long>(c.queued), static_cast<unsigned long long>(c.written),
              static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.dropped),
              static_cast<unsigned long long>(c.xruns));
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 12288;
  const int bytes = argc > 2 ? std::atoi(argv[2]) : 311;      // a Write Block of 256 bytes
  const int answerBytes = argc > 3 ? std::atoi(argv[3]) : 7;  // a Status Reply
  std::string error;
  std::atomic<orva::IMidiVirtualPorts*> peerOut{nullptr};
  std::vector<std::uint8_t> answer(static_cast<std::size_t>(answerBytes < 2 ? 2 : answerBytes), 0x00);
  answer[0] = 0xF0;
  if (answer.size() > 2) answer[1] = 0x52;
  answer.back() = 0xF7;
  auto host = orva::CreateMidiSystem("bench-host");
  auto peer = host->OpenVirtualPorts(
      "bench-peer",
      [&](const std::uint8_t* d, std::size_t n, bool) {
        if (n == 0 || d[0] != 0xF0) return;
        if (auto* p = peerOut.load()) (void)p->Send(answer.data(), answer.size());
      },
      &error);
  if (!peer) {
    std::fprintf(stderr, "link_bench: %s\n", error.c_str());
    return 1;
  }
  peerOut = peer.get();
  const auto outPort = Find(host->OutputPorts(), "bench-peer");
  const auto inPort = Find(host->InputPorts(), "bench-peer");
  if (!outPort || !inPort) {
    std::fprintf(stderr, "link_bench: the peer's ports did not appear\n");
    return 1;
  }
  auto in = host->OpenInput(*inPort, [](const std::uint8_t* d, std::size_t n, bool) {
    if (n == 0 || d[0] != 0xF0) return;
    {
      std::lock_guard lock(g_mutex);
      ++g_answers;
    }
    g_cv.notify_one();
  });
  auto out = host->OpenOutput(*outPort);
  if (!in || !out) {
    std::fprintf(stderr, "link_bench: the peer's ports could not be opened\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::vector<std::uint8_t> block(static_cast<std::size_t>(bytes < 2 ? 2 : bytes), 0x11);
  block.front() = 0xF0;
  block.back() = 0xF7;
  long losses = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < trips; ++i) {
    for (;;) {
      long before;
      {
        std::lock_guard lock(g_mutex);
        before = g_answers;
      }
      if (!out->Send(block.data(), block.size())) {
        std::fprintf(stderr, "link_bench: a send was refused\n");
        return 1;
      }
      std::unique_lock lock(g_mutex);
      if (g_cv.wait_for(lock, std::chrono::seconds(1), [&] { return g_answers > before; })) break;
      ++losses;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %ld\n", seconds, losses);
  PrintCounters("host", host->Counters());
  PrintCounters("peer", peer->Counters());
  std::printf("\n");
  std::fflush(stdout);
  peerOut = nullptr;
  return 0;
}
