/*
 * Records MIDI traffic as lines of hex text without making the MIDI threads wait for the disk. Two
 * wrappers pass calls on to the real system and its outputs, and copy the messages into the trace.
 * Record packs them into a byte buffer under a mutex; a writer thread swaps that buffer out,
 * releases the mutex, then formats and writes the batch. Flush compares running counts of recorded
 * and written messages to tell when earlier records are out.
 */
#include "midi/midi_trace.h"

#include <cerrno>
#include <cstring>

namespace orva {
namespace {

// Each packed record starts with 8 bytes of elapsed nanoseconds, 1 of direction and 4 of length,
// so a 6-byte message takes 19. Record and WriteRecords must agree on these offsets.
constexpr std::size_t kHeaderBytes = 8 + 1 + 4;
// The writer wakes this often when nothing asks it sooner, and at once when this much is waiting.
constexpr auto kWriterPeriod = std::chrono::milliseconds(100);
constexpr std::size_t kWakeBytes = 256u << 10;

const char* DirectionText(CMidiTrace::Direction d) {
  switch (d) {
    case CMidiTrace::Direction::kIn:
      // Padded to three characters so that the bytes line up with those after "out".
      return "in ";
    case CMidiTrace::Direction::kOut:
      return "out";
    case CMidiTrace::Direction::kOutRefused:
      return "out-refused";
  }
  return "?";
}

class CTracedOutput : public IMidiOutConnection {
 public:
  CTracedOutput(std::unique_ptr<IMidiOutConnection> inner, std::shared_ptr<CMidiTrace> trace)
      : inner_(std::move(inner)), trace_(std::move(trace)) {}
  bool Send(const std::uint8_t* data, std::size_t length) override {
    // Sent first, because the outcome picks the direction; the recorded time is therefore that of
    // the send's return.
    const bool taken = inner_->Send(data, length);
    trace_->Record(taken ? CMidiTrace::Direction::kOut : CMidiTrace::Direction::kOutRefused, data, length);
    return taken;
  }
  void Interrupt() override { inner_->Interrupt(); }

 private:
  std::unique_ptr<IMidiOutConnection> inner_;
  std::shared_ptr<CMidiTrace> trace_;
};

class CTracedSystem : public IMidiSystem {
 public:
  CTracedSystem(std::shared_ptr<IMidiSystem> inner, std::shared_ptr<CMidiTrace> trace)
      : inner_(std::move(inner)), trace_(std::move(trace)) {}

  std::vector<MidiPort> InputPorts() override { return inner_->InputPorts(); }
  std::vector<MidiPort> OutputPorts() override { return inner_->OutputPorts(); }
  std::unique_ptr<IMidiInConnection> OpenInput(const MidiPort& port, MidiInputCallback callback) override {
    // The input is the system's own: only its callback records.
    return inner_->OpenInput(port, [trace = trace_, callback = std::move(callback)](
                                       const std::uint8_t* data, std::size_t length, bool moreFollows) {
      // Recorded before it is handed on, so that it precedes whatever the callback sends in
      // answer.
      trace->Record(CMidiTrace::Direction::kIn, data, length);
      callback(data, length, moreFollows);
    });
  }
  std::unique_ptr<IMidiOutConnection> OpenOutput(const MidiPort& port) override {
    auto connection = inner_->OpenOutput(port);
    if (!connection) return nullptr;
    return std::make_unique<CTracedOutput>(std::move(connection), trace_);
  }
  std::size_t MaxSysExBytes() const override { return inner_->MaxSysExBytes(); }
  void Rescan() override { inner_->Rescan(); }
  bool SetChangeListener(std::function<void()> onChange) override {
    return inner_->SetChangeListener(std::move(onChange));
  }
  MidiLinkCounters Counters() const override { return inner_->Counters(); }
  bool Opening() const override { return inner_->Opening(); }
  std::string Unreachable() const override { return inner_->Unreachable(); }
  // Virtual ports are not wrapped: what they carry does not enter the trace.
  std::unique_ptr<IMidiVirtualPorts> OpenVirtualPorts(const std::string& clientName,
                                                      MidiInputCallback onReceive,
                                                      std::string* error) override {
    return inner_->OpenVirtualPorts(clientName, std::move(onReceive), error);
  }

 private:
  std::shared_ptr<IMidiSystem> inner_;
  std::shared_ptr<CMidiTrace> trace_;
};

}  // namespace

std::shared_ptr<CMidiTrace> CMidiTrace::Open(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    *error = std::string(std::strerror(errno));
    return nullptr;
  }
  return std::shared_ptr<CMidiTrace>(new CMidiTrace(file));
}

CMidiTrace::CMidiTrace(std::FILE* file) : file_(file) {
  std::fputs("# seconds      dir  bytes (hex)\n", file_);
  writer_ = std::thread([this] { WriterMain(); });
}

CMidiTrace::~CMidiTrace() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The writer drains what is pending before it ends, and it uses file_, so the file may be closed
  // only after the join.
  writer_.join();
  std::fclose(file_);
}

void CMidiTrace::Record(Direction direction, const std::uint8_t* data, std::size_t length) {
  const auto elapsed = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_)
          .count());
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // A message that would push the buffer past kMaxPendingBytes is dropped whole. It counts in
    // dropped_ but not in recorded_, so Flush does not wait for it.
    if (pending_.size() + kHeaderBytes + length > kMaxPendingBytes) {
      ++dropped_;
      return;
    }
    const std::size_t at = pending_.size();
    pending_.resize(at + kHeaderBytes + length);
    std::uint8_t* p = pending_.data() + at;
    std::memcpy(p, &elapsed, 8);
    p[8] = static_cast<std::uint8_t>(direction);
    const auto length32 = static_cast<std::uint32_t>(length);
    std::memcpy(p + 9, &length32, 4);
    if (length != 0) std::memcpy(p + kHeaderBytes, data, length);
    ++recorded_;
    // True only for the record that crosses the mark: from 262,100 bytes, a 50-byte message adds
    // 63 and reaches 262,163, past 262,144. Later records of the same batch give no further
    // notice.
    wake = pending_.size() >= kWakeBytes && pending_.size() - length - kHeaderBytes < kWakeBytes;
  }
  if (wake) wake_.notify_one();
}

std::uint64_t CMidiTrace::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool CMidiTrace::Flush() {
  std::unique_lock lock(mutex_);
  // Messages recorded after this point do not prolong the wait. failed_ stays set once a write has
  // failed, so an earlier failure also gives false.
  const std::uint64_t target = recorded_;
  wake_.notify_one();
  written_.wait(lock, [&] { return done_ >= target || stopping_; });
  return !failed_;
}

void CMidiTrace::WriterMain() {
  std::vector<std::uint8_t> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, kWriterPeriod, [&] { return stopping_ || pending_.size() >= kWakeBytes; });
    batch.clear();
    // The swap leaves pending_ empty but with the previous batch's capacity, so two buffers take
    // turns. recorded_ is read under the same lock and so covers exactly the records taken up to
    // this batch.
    batch.swap(pending_);
    const std::uint64_t upTo = recorded_;
    const std::uint64_t newlyDropped = dropped_ - droppedNoted_;
    droppedNoted_ = dropped_;
    const bool last = stopping_;
    lock.unlock();
    WriteRecords(batch);
    if (newlyDropped != 0)
      std::fprintf(file_, "# %llu message(s) left out here: the trace fell behind\n",
                   static_cast<unsigned long long>(newlyDropped));
    const bool ok = std::fflush(file_) == 0 && std::ferror(file_) == 0;
    lock.lock();
    if (!ok) failed_ = true;
    done_ = upTo;
    written_.notify_all();
    // Records that came in during the last write get another round; with stopping_ set, the wait
    // then returns at once.
    if (last && pending_.empty()) return;
  }
}

void CMidiTrace::WriteRecords(const std::vector<std::uint8_t>& records) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line;
  for (std::size_t at = 0; at + kHeaderBytes <= records.size();) {
    std::uint64_t elapsed = 0;
    std::uint32_t length = 0;
    // Records follow one another unpadded, so their numbers may be unaligned and are copied out
    // instead of being read in place.
    std::memcpy(&elapsed, records.data() + at, 8);
    const auto direction = static_cast<Direction>(records[at + 8]);
    std::memcpy(&length, records.data() + at + 9, 4);
    const std::uint8_t* bytes = records.data() + at + kHeaderBytes;
    char head[64];
    // An elapsed time of 1,500,000,000 ns prints as 1.500000, right-aligned in 12 columns.
    const int n = std::snprintf(head, sizeof head, "%12.6f %s", static_cast<double>(elapsed) / 1e9,
                                DirectionText(direction));
    line.assign(head, static_cast<std::size_t>(n));
    for (std::uint32_t i = 0; i < length; ++i) {
      line += ' ';
      line += kHex[bytes[i] >> 4];
      line += kHex[bytes[i] & 0x0F];
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), file_);
    at += kHeaderBytes + length;
  }
}

std::shared_ptr<IMidiSystem> TraceMidiSystem(std::shared_ptr<IMidiSystem> system,
                                             std::shared_ptr<CMidiTrace> trace) {
  return std::make_shared<CTracedSystem>(std::move(system), std::move(trace));
}

}  // namespace orva
