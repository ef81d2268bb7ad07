// The link's floor: N round trips of a 311-byte message (or of the size given second), each
// answered by a 7-byte Status Reply,
// between two bare RtMidi clients on the running JACK server. A round trip that gets no answer
// within 1 s is counted as a loss and sent again, as the updater does.
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "midi/rtmidi_jack.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
long g_answers = 0;
RtMidiOut* g_peerOut = nullptr;

void PeerIn(double, std::vector<unsigned char>* m, void*) {
  if (m->empty() || (*m)[0] != 0xF0) return;
  static const unsigned char status[] = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};
  g_peerOut->sendMessage(status, sizeof status);
}

void HostIn(double, std::vector<unsigned char>* m, void*) {
  if (m->empty() || (*m)[0] != 0xF0) return;
  {
    std::lock_guard lock(g_mutex);
    ++g_answers;
  }
  g_cv.notify_one();
}

int Find(RtMidi& m, const std::string& part) {
  for (unsigned i = 0; i < m.getPortCount(); ++i) {
    if (m.getPortName(i).find(part) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

void Silent(const char*) {}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 12288;
  const int bytes = argc > 2 ? std::atoi(argv[2]) : 311;  // a Write Block of 256 bytes
  jack_set_error_function(Silent);
  jack_set_info_function(Silent);
  RtMidiIn peerIn(RtMidi::UNIX_JACK, "bench-peer");
  RtMidiOut peerOut(RtMidi::UNIX_JACK, "bench-peer");
  g_peerOut = &peerOut;
  peerIn.ignoreTypes(false, true, true);
  peerIn.setCallback(PeerIn);
  peerIn.openVirtualPort("in");
  peerOut.openVirtualPort("out");
  RtMidiIn hostIn(RtMidi::UNIX_JACK, "bench-host");
  RtMidiOut hostOut(RtMidi::UNIX_JACK, "bench-host");
  hostIn.ignoreTypes(false, true, true);
  hostIn.setCallback(HostIn);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int outIndex = Find(hostOut, "bench-peer");
  const int inIndex = Find(hostIn, "bench-peer");
  if (outIndex < 0 || inIndex < 0) {
    std::fprintf(stderr, "link_bench: the peer's ports did not appear\n");
    return 1;
  }
  hostOut.openPort(static_cast<unsigned>(outIndex));
  hostIn.openPort(static_cast<unsigned>(inIndex));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::vector<unsigned char> block(static_cast<std::size_t>(bytes < 2 ? 2 : bytes), 0x11);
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
      hostOut.sendMessage(&block);
      std::unique_lock lock(g_mutex);
      if (g_cv.wait_for(lock, std::chrono::seconds(1), [&] { return g_answers > before; })) break;
      ++losses;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %ld\n", seconds, losses);
  std::fflush(stdout);
  // The peer's input callback sends on the peer's output: it goes first.
  hostIn.closePort();
  peerIn.cancelCallback();
  peerIn.closePort();
  hostOut.closePort();
  peerOut.closePort();
  orva::LetJackProcessCallsEnd(hostOut);
  return 0;
}
