#include "sim/program/gadget_ports.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "midi/rawmidi/midi_byte_stream.h"

namespace orva::sim {
namespace {

// How long the kernel may take to make the gadget side's sound card once plugged in, and how
// long a send may wait for room in the device's buffer: both real time, set by the kernel and the
// USB host, not by the simulated device.
constexpr auto kCardWait = std::chrono::seconds(10);
constexpr int kSendWaitMs = 2000;

class CGadgetPorts : public IMidiVirtualPorts {
 public:
  CGadgetPorts(CUsbGadget& gadget, int device, int wake, MidiInputCallback onReceive)
      : gadget_(gadget), device_(device), wake_(wake), onReceive_(std::move(onReceive)) {
    reader_ = std::thread([this] { Read(); });
  }
  ~CGadgetPorts() override {
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    reader_.join();
    close(wake_);
    // The card goes with the unplug; the kernel waits for its devices to be closed first.
    close(device_);
    gadget_.Unplug();
  }
  CGadgetPorts(const CGadgetPorts&) = delete;
  CGadgetPorts& operator=(const CGadgetPorts&) = delete;

  bool Send(const std::uint8_t* data, std::size_t length) override {
    std::lock_guard lock(sendMutex_);
    ++counters_.queued;
    std::size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendWaitMs);
    while (done < length) {
      const ssize_t n = write(device_, data + done, length - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd out{device_, POLLOUT, 0};
      if (left.count() <= 0 || poll(&out, 1, static_cast<int>(left.count())) <= 0) break;
    }
    if (done < length) {
      ++counters_.refused;
      return false;
    }
    ++counters_.written;
    return true;
  }

  std::string SystemName() const override {
    return "a USB gadget on " + gadget_.Udc() + " (its side: sound card " + gadget_.CardId() + ")";
  }

  MidiLinkCounters Counters() const override {
    std::lock_guard lock(sendMutex_);
    MidiLinkCounters c = counters_;
    c.received = received_;
    c.dropped = dropped_;
    return c;
  }

 private:
  // Until woken: the device's bytes, cut into messages for onReceive_.
  void Read() {
    CMidiByteStream stream;
    std::uint8_t buffer[4096];
    pollfd fds[2] = {{device_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;  // the card is going
      const ssize_t n = read(device_, buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;
      stream.Feed(buffer, static_cast<std::size_t>(n), [this](const std::uint8_t* m, std::size_t length) {
        received_.fetch_add(1, std::memory_order_relaxed);
        onReceive_(m, length, false);
      });
      dropped_.store(stream.Dropped(), std::memory_order_relaxed);
    }
  }

  CUsbGadget& gadget_;
  const int device_;
  const int wake_;
  const MidiInputCallback onReceive_;
  mutable std::mutex sendMutex_;
  MidiLinkCounters counters_;  // the sends'; under sendMutex_
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread reader_;
};

// The gadget side's raw MIDI device, open, once the kernel has made it; -1, with the reason.
int OpenRawMidi(const CUsbGadget& gadget, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + kCardWait;
  for (;;) {
    std::string why;
    const std::string path = gadget.RawMidiDevice(&why);
    if (!path.empty()) {
      const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) return fd;
      why = "cannot open " + path + ": " + std::strerror(errno);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *error =
          why + " (" + std::to_string(kCardWait.count()) + " s after plugging into " + gadget.Udc() + ")";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::unique_ptr<IMidiVirtualPorts> OpenGadgetPorts(CUsbGadget& gadget, MidiInputCallback onReceive,
                                                   std::string* error) {
  if (!gadget.Plug(error)) return nullptr;
  const int device = OpenRawMidi(gadget, error);
  const int wake = device < 0 ? -1 : eventfd(0, EFD_CLOEXEC);
  if (device < 0 || wake < 0) {
    if (device >= 0) {
      *error = std::string("eventfd: ") + std::strerror(errno);
      close(device);
    }
    gadget.Unplug();
    return nullptr;
  }
  return std::make_unique<CGadgetPorts>(gadget, device, wake, std::move(onReceive));
}

}  // namespace orva::sim
