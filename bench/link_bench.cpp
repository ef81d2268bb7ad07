// The link's floor: N round trips of a 311-byte message (or of the size given second), each
// answered by a 7-byte Status Reply (or by a message of the size given third: 15 for an Identity
// Reply, 4,699 for a Memory Data Reply of 4,096 bytes), between two bare clients of the running JACK server
// on the project's own JACK backend. A round trip that gets no answer within 1 s is counted as a loss and
// sent again, as the updater does. The host sends each next message from the very callback that
// received the answer, on the thread that delivers it: no hand-over to another thread lies between
// an answer and the next request, so this is the fastest a client of this backend can go. The second
// line counts, for each side, the messages queued, written into a cycle and received, so that a loss
// can be placed in one process or in the server; the third gives the host's pace: the quantiles of
// the microseconds from its delivering thread's taking an answer to the next send.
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

// The round trips, shared by the host's callback, which sends each next message, and the main
// thread, which sends the first and any that went unanswered for 1 s.
struct Trips {
  std::mutex mutex;  // taken by one side at a time, never waited on for long
  std::condition_variable done;
  orva::IMidiOutConnection* out = nullptr;
  const std::vector<std::uint8_t>* block = nullptr;
  int total = 0;
  int answered = 0;
  bool refused = false;
  std::chrono::steady_clock::time_point lastAnswer;
};
Trips g_trips;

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

// A message of the given length: F0, a manufacturer byte where there is room, fill, F7.
std::vector<std::uint8_t> Message(int length, std::uint8_t fill) {
  std::vector<std::uint8_t> m(static_cast<std::size_t>(length < 2 ? 2 : length), fill);
  m.front() = 0xF0;
  if (m.size() > 2 && fill == 0x00) m[1] = 0x52;
  m.back() = 0xF7;
  return m;
}

// The host's input: an answer, and the next message at once, from this thread.
void OnAnswer(const std::uint8_t* d, std::size_t n) {
  if (n == 0 || d[0] != 0xF0) return;
  std::lock_guard lock(g_trips.mutex);
  if (g_trips.answered == g_trips.total) return;
  g_trips.lastAnswer = std::chrono::steady_clock::now();
  if (++g_trips.answered == g_trips.total) {
    g_trips.done.notify_one();
    return;
  }
  if (!g_trips.out->Send(g_trips.block->data(), g_trips.block->size())) {
    g_trips.refused = true;
    g_trips.done.notify_one();
  }
}

// Sends block trips times, each next one from the callback of the answer before, and again from
// here when no answer came for 1 s. The losses counted, or -1 when a send was refused.
long RoundTrips(orva::IMidiOutConnection& out, const std::vector<std::uint8_t>& block, int trips) {
  std::unique_lock lock(g_trips.mutex);
  g_trips.out = &out;
  g_trips.block = &block;
  g_trips.total = trips;
  g_trips.answered = 0;
  if (!out.Send(block.data(), block.size())) return -1;
  g_trips.lastAnswer = std::chrono::steady_clock::now();
  long losses = 0;
  while (g_trips.answered < trips && !g_trips.refused) {
    const auto deadline = g_trips.lastAnswer + std::chrono::seconds(1);
    if (g_trips.done.wait_until(lock, deadline) != std::cv_status::timeout) continue;
    if (std::chrono::steady_clock::now() < g_trips.lastAnswer + std::chrono::seconds(1)) continue;
    ++losses;
    g_trips.lastAnswer = std::chrono::steady_clock::now();
    if (!out.Send(block.data(), block.size())) return -1;
  }
  return g_trips.refused ? -1 : losses;
}

int Fail(const char* what) {
  std::fprintf(stderr, "link_bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 12288;
  const int bytes = argc > 2 ? std::atoi(argv[2]) : 311;      // a Write Block of 256 bytes
  const int answerBytes = argc > 3 ? std::atoi(argv[3]) : 7;  // a Status Reply
  std::string error;
  std::atomic<orva::IMidiVirtualPorts*> peerOut{nullptr};
  const std::vector<std::uint8_t> answer = Message(answerBytes, 0x00);
  auto host = orva::CreateMidiSystem("bench-host");
  auto peer = host->OpenVirtualPorts(
      "bench-peer",
      [&](const std::uint8_t* d, std::size_t n, bool) {
        if (n == 0 || d[0] != 0xF0) return;
        if (auto* p = peerOut.load()) (void)p->Send(answer.data(), answer.size());
      },
      &error);
  if (!peer) return Fail(error.c_str());
  peerOut = peer.get();
  // The server may list the ports a while after it registered them (PipeWire's JACK does): wait,
  // bounded.
  std::optional<orva::MidiPort> outPort, inPort;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((!outPort || !inPort) && std::chrono::steady_clock::now() < giveUp) {
    if (!outPort) outPort = Find(host->OutputPorts(), "bench-peer");
    if (!inPort) inPort = Find(host->InputPorts(), "bench-peer");
    if (!outPort || !inPort) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!outPort || !inPort) return Fail("the peer's ports did not appear within 5 s");
  auto in = host->OpenInput(*inPort, [](const std::uint8_t* d, std::size_t n, bool) { OnAnswer(d, n); });
  auto out = host->OpenOutput(*outPort);
  if (!in || !out) return Fail("the peer's ports could not be opened");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto start = std::chrono::steady_clock::now();
  const long losses = RoundTrips(*out, Message(bytes, 0x11), trips);
  if (losses < 0) return Fail("a send was refused");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %ld\n", seconds, losses);
  PrintCounters("host", host->Counters());
  PrintCounters("peer", peer->Counters());
  const orva::PaceHistogram& pace = host->Counters().answerToSend;
  std::printf("\n answer-to-send us: samples %llu p10 %llu p50 %llu p90 %llu p99 %llu p999 %llu\n",
              static_cast<unsigned long long>(pace.Samples()),
              static_cast<unsigned long long>(pace.Quantile(0.1)),
              static_cast<unsigned long long>(pace.Quantile(0.5)),
              static_cast<unsigned long long>(pace.Quantile(0.9)),
              static_cast<unsigned long long>(pace.Quantile(0.99)),
              static_cast<unsigned long long>(pace.Quantile(0.999)));
  std::fflush(stdout);
  peerOut = nullptr;
  return 0;
}
