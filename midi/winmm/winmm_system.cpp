#include "midi/winmm/winmm_system.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "midi/bounded_send.h"

namespace orva {
namespace {

struct CCounters {
  std::atomic<std::uint64_t> queued{0}, written{0}, received{0}, dropped{0}, refused{0};
};

// A device's name from its capabilities: UTF-16, at most MAXPNAMELEN - 1 units, as UTF-8.
std::string NameFrom(const WCHAR* name) {
  std::string out;
  for (int i = 0; i < MAXPNAMELEN && name[i] != 0; ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(name[i]);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < MAXPNAMELEN) {
      const std::uint32_t low = static_cast<std::uint16_t>(name[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string InName(IWinMm& api, UINT id) {
  MIDIINCAPSW caps{};
  if (api.InGetDevCapsW(id, &caps, sizeof caps) != MMSYSERR_NOERROR) return {};
  return NameFrom(caps.szPname);
}

std::string OutName(IWinMm& api, UINT id) {
  MIDIOUTCAPSW caps{};
  if (api.OutGetDevCapsW(id, &caps, sizeof caps) != MMSYSERR_NOERROR) return {};
  return NameFrom(caps.szPname);
}

// The length of a short message by its status byte.
std::size_t ShortMessageLength(std::uint8_t status) {
  if (status >= 0xF8 || status == 0xF6) return 1;
  if ((status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 || status == 0xF1 || status == 0xF3) return 2;
  return 3;
}

// An open input. The driver's callback only copies what arrived: the platform forbids calling
// other multimedia functions inside it. A thread of the input joins the pieces of long messages,
// hands them on, and gives each buffer back to the driver.
class CWinMmIn : public IMidiInConnection {
 public:
  static std::unique_ptr<CWinMmIn> Open(std::shared_ptr<IWinMm> api, CClock clock, UINT id,
                                        MidiInputCallback callback, std::shared_ptr<CCounters> counters) {
    std::unique_ptr<CWinMmIn> in(
        new CWinMmIn(std::move(api), std::move(clock), std::move(callback), std::move(counters)));
    return in->Start(id) ? std::move(in) : nullptr;
  }
  ~CWinMmIn() override { Close(); }
  CWinMmIn(const CWinMmIn&) = delete;
  CWinMmIn& operator=(const CWinMmIn&) = delete;

 private:
  struct Item {
    std::vector<std::uint8_t> bytes;
    MIDIHDR* header = nullptr;  // a long buffer the driver gave back; nullptr for a short message
    bool error = false;         // MIM_LONGERROR: the buffer holds an incomplete message
  };

  CWinMmIn(std::shared_ptr<IWinMm> api, CClock clock, MidiInputCallback callback,
           std::shared_ptr<CCounters> counters)
      : api_(std::move(api)),
        clock_(std::move(clock)),
        callback_(std::move(callback)),
        counters_(std::move(counters)) {}

  bool Start(UINT id) {
    if (api_->InOpen(&handle_, id, reinterpret_cast<DWORD_PTR>(&Proc), reinterpret_cast<DWORD_PTR>(this),
                     CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
      return false;
    open_ = true;
    for (int i = 0; i < kWinMmInBuffers; ++i) {
      buffers_->data[i].resize(kWinMmInBufferBytes);
      MIDIHDR& h = buffers_->headers[i];
      h.lpData = buffers_->data[i].data();
      h.dwBufferLength = kWinMmInBufferBytes;
      if (api_->InPrepareHeader(handle_, &h, sizeof h) != MMSYSERR_NOERROR) return false;
      buffers_->prepared[i] = true;
      {
        std::lock_guard lock(mutex_);
        ++inDriver_;
      }
      if (api_->InAddBuffer(handle_, &h, sizeof h) != MMSYSERR_NOERROR) {
        std::lock_guard lock(mutex_);
        --inDriver_;
        return false;
      }
    }
    worker_ = std::thread([this, participant = clock_.Join()] { WorkerMain(); });
    return api_->InStart(handle_) == MMSYSERR_NOERROR;
  }

  static void CALLBACK Proc(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
    reinterpret_cast<CWinMmIn*>(instance)->OnDriver(message, p1);
  }

  // Inside the driver's callback: copies, and calls nothing of WinMM.
  void OnDriver(UINT message, DWORD_PTR p1) {
    Item item;
    if (message == MIM_LONGDATA || message == MIM_LONGERROR) {
      item.header = reinterpret_cast<MIDIHDR*>(p1);
      const auto* data = reinterpret_cast<const std::uint8_t*>(item.header->lpData);
      item.bytes.assign(data, data + item.header->dwBytesRecorded);
      item.error = message == MIM_LONGERROR;
    } else if (message == MIM_DATA) {
      const auto packed = static_cast<std::uint32_t>(p1);
      const auto status = static_cast<std::uint8_t>(packed & 0xFF);
      const std::size_t length = ShortMessageLength(status);
      for (std::size_t i = 0; i < length; ++i)
        item.bytes.push_back(static_cast<std::uint8_t>(packed >> (8 * i)));
    } else {
      return;
    }
    // Notified under the lock: once it is released, a close that saw the last buffer back may
    // destroy this input at once.
    std::lock_guard lock(mutex_);
    if (item.header != nullptr) --inDriver_;
    items_.push_back(std::move(item));
    cv_.notify_all();
  }

  void WorkerMain() {
    std::deque<Item> batch;
    std::vector<std::vector<std::uint8_t>> messages;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        clock_.Wait(lock, cv_, [&] { return !items_.empty() || stop_; });
        if (stop_) return;
        batch.swap(items_);
      }
      messages.clear();
      for (Item& item : batch) {
        if (item.header == nullptr) {
          messages.push_back(std::move(item.bytes));
          continue;
        }
        Join(item, messages);
        GiveBack(item.header);
      }
      batch.clear();
      counters_->received += messages.size();
      for (std::size_t i = 0; i < messages.size(); ++i)
        callback_(messages[i].data(), messages[i].size(), i + 1 < messages.size());
    }
  }

  // A long buffer's bytes: a message whole, its first piece, or a piece that follows.
  void Join(const Item& item, std::vector<std::vector<std::uint8_t>>& messages) {
    if (item.error) {
      // An incomplete message: it and any pieces before it are lost.
      if (!item.bytes.empty() || !partial_.empty()) ++counters_->dropped;
      partial_.clear();
      return;
    }
    if (item.bytes.empty()) return;  // a buffer handed back by a reset
    if (item.bytes.front() == 0xF0 && !partial_.empty()) {
      ++counters_->dropped;  // a message whose end never came
      partial_.clear();
    }
    // More of a message that was dropped, or that began before the input opened: none of it is
    // handed on.
    if (item.bytes.front() != 0xF0 && partial_.empty()) return;
    partial_.insert(partial_.end(), item.bytes.begin(), item.bytes.end());
    if (partial_.size() > kWinMmMaxMessageBytes) {
      ++counters_->dropped;
      partial_.clear();
    } else if (partial_.back() == 0xF7) {
      messages.push_back(std::move(partial_));
      partial_.clear();
    }
  }

  // Hands a buffer back to the driver, unless the input is closing.
  void GiveBack(MIDIHDR* header) {
    std::lock_guard add(addMutex_);
    if (closing_) return;
    {
      std::lock_guard lock(mutex_);
      ++inDriver_;
    }
    if (api_->InAddBuffer(handle_, header, sizeof *header) != MMSYSERR_NOERROR) {
      std::lock_guard lock(mutex_);
      --inDriver_;
    }
  }

  void Close() {
    if (!open_) return;
    {
      std::lock_guard add(addMutex_);
      closing_ = true;
    }
    (void)api_->InStop(handle_);
    // The driver marks every buffer it holds done and hands it back, empty.
    (void)api_->InReset(handle_);
    bool returned = false;
    {
      std::unique_lock lock(mutex_);
      returned = clock_.WaitFor(lock, cv_, kWinMmReturnBoundMs, [&] { return inDriver_ == 0; });
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    bool unprepared = returned;
    for (int i = 0; i < kWinMmInBuffers; ++i) {
      MIDIHDR& h = buffers_->headers[i];
      if (buffers_->prepared[i] && api_->InUnprepareHeader(handle_, &h, sizeof h) != MMSYSERR_NOERROR)
        unprepared = false;
    }
    (void)api_->InClose(handle_);
    if (!unprepared) {
      // The driver still holds a buffer it may write: it must outlive this input.
      static std::mutex abandonedMutex;
      static std::vector<std::unique_ptr<Buffers>> abandoned;
      std::lock_guard lock(abandonedMutex);
      abandoned.push_back(std::move(buffers_));
    }
  }

  // The buffers the driver writes into, where they stay for as long as it may.
  struct Buffers {
    std::array<MIDIHDR, kWinMmInBuffers> headers{};
    std::array<std::vector<char>, kWinMmInBuffers> data;
    std::array<bool, kWinMmInBuffers> prepared{};
  };

  std::shared_ptr<IWinMm> api_;
  CClock clock_;
  MidiInputCallback callback_;
  std::shared_ptr<CCounters> counters_;
  HMIDIIN handle_{};
  bool open_ = false;
  std::unique_ptr<Buffers> buffers_ = std::make_unique<Buffers>();
  std::vector<std::uint8_t> partial_;  // the worker's

  std::mutex mutex_;  // items_, inDriver_, stop_
  std::condition_variable cv_;
  std::deque<Item> items_;
  int inDriver_ = 0;
  bool stop_ = false;
  std::mutex addMutex_;  // closing_, and giving a buffer back
  bool closing_ = false;
  std::thread worker_;
};

// An open output: one message at a time, each in a prepared header the driver marks done.
class COutMessage {
 public:
  MIDIHDR header{};
  std::vector<char> bytes;
};

class CWinMmOut : public IMidiOutConnection {
 public:
  static std::unique_ptr<CWinMmOut> Open(std::shared_ptr<IWinMm> api, CClock clock, UINT id,
                                         std::shared_ptr<CCounters> counters) {
    std::unique_ptr<CWinMmOut> out(new CWinMmOut(std::move(api), std::move(clock), std::move(counters)));
    if (out->api_->OutOpen(&out->handle_, id, reinterpret_cast<DWORD_PTR>(&Proc),
                           reinterpret_cast<DWORD_PTR>(out.get()), CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
      return nullptr;
    out->open_ = true;
    return out;
  }
  ~CWinMmOut() override {
    Interrupt();
    std::lock_guard send(sendMutex_);  // a send in progress ends within its bounds
    if (!open_) return;
    (void)api_->OutReset(handle_);
    (void)api_->OutClose(handle_);
  }
  CWinMmOut(const CWinMmOut&) = delete;
  CWinMmOut& operator=(const CWinMmOut&) = delete;

  bool Send(const std::uint8_t* data, std::size_t length) override {
    if (length == 0 || length > kWinMmMaxMessageBytes) {
      ++counters_->refused;
      return false;
    }
    std::lock_guard send(sendMutex_);  // one message in the driver at a time
    {
      std::lock_guard lock(mutex_);
      if (interrupted_) {
        ++counters_->refused;
        return false;
      }
      done_ = false;
    }
    // One message reused for every send: a new one only after the driver kept the last.
    if (!message_) message_ = std::make_unique<COutMessage>();
    message_->bytes.assign(data, data + length);
    MIDIHDR& h = message_->header;
    h = MIDIHDR{};
    h.lpData = message_->bytes.data();
    h.dwBufferLength = static_cast<DWORD>(length);
    h.dwBytesRecorded = static_cast<DWORD>(length);
    if (api_->OutPrepareHeader(handle_, &h, sizeof h) != MMSYSERR_NOERROR) {
      ++counters_->refused;
      return false;
    }
    ++counters_->queued;
    if (api_->OutLongMsg(handle_, &h, sizeof h) != MMSYSERR_NOERROR) {
      (void)api_->OutUnprepareHeader(handle_, &h, sizeof h);
      ++counters_->refused;
      return false;
    }
    bool done = false;
    {
      std::unique_lock lock(mutex_);
      done = CBoundedSend(clock_).Wait(lock, cv_, [&] { return done_ || interrupted_; }) && done_;
    }
    if (!done) {
      // Not taken in time, or the port closes: the driver gives the buffer back on a reset.
      (void)api_->OutReset(handle_);
      std::unique_lock lock(mutex_);
      clock_.WaitFor(lock, cv_, kWinMmReturnBoundMs, [&] { return done_; });
    }
    if (api_->OutUnprepareHeader(handle_, &h, sizeof h) != MMSYSERR_NOERROR) {
      // The driver still holds it: it must outlive this send.
      std::lock_guard lock(abandonedMutex_);
      abandoned_.push_back(std::move(message_));
      done = false;
    }
    if (done)
      ++counters_->written;
    else
      ++counters_->refused;
    return done;
  }

  void Interrupt() override {
    {
      std::lock_guard lock(mutex_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }

 private:
  CWinMmOut(std::shared_ptr<IWinMm> api, CClock clock, std::shared_ptr<CCounters> counters)
      : api_(std::move(api)), clock_(std::move(clock)), counters_(std::move(counters)) {}

  static void CALLBACK Proc(HMIDIOUT, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
    if (message != MOM_DONE) return;
    auto* self = reinterpret_cast<CWinMmOut*>(instance);
    // Notified under the lock: once it is released, the send may return and the port be destroyed.
    std::lock_guard lock(self->mutex_);
    self->done_ = true;
    self->cv_.notify_all();
  }

  std::shared_ptr<IWinMm> api_;
  CClock clock_;
  std::shared_ptr<CCounters> counters_;
  HMIDIOUT handle_{};
  bool open_ = false;
  std::mutex sendMutex_;
  std::unique_ptr<COutMessage> message_;  // under sendMutex_
  std::mutex mutex_;                      // done_, interrupted_
  std::condition_variable cv_;
  bool done_ = false;
  bool interrupted_ = false;
  static inline std::mutex abandonedMutex_;
  static inline std::vector<std::unique_ptr<COutMessage>> abandoned_;
};

// WinMM numbers devices by their place in the list, and a device that goes moves every later one
// down. The number for name is looked up just before the open, and the name at that number looked
// at again once it is open: a device that moved in between is closed again, never used. nullptr
// when no device bears name.
template <class Open>
auto OpenNamed(const std::string& name, UINT count, const std::function<std::string(UINT)>& nameAt, Open open)
    -> decltype(open(UINT{})) {
  for (UINT id = 0; id < count; ++id) {
    if (nameAt(id) != name) continue;
    auto opened = open(id);
    if (opened && nameAt(id) != name) return nullptr;
    return opened;
  }
  return nullptr;
}

class CWinMmSystem : public IMidiSystem {
 public:
  CWinMmSystem(std::shared_ptr<IWinMm> api, CClock clock) : api_(std::move(api)), clock_(std::move(clock)) {}

  std::vector<MidiPort> InputPorts() override { return Ports(api_->InGetNumDevs(), InNameAt()); }
  std::vector<MidiPort> OutputPorts() override { return Ports(api_->OutGetNumDevs(), OutNameAt()); }

  std::unique_ptr<IMidiInConnection> OpenInput(const MidiPort& port, MidiInputCallback callback) override {
    if (port.system != kWinMmSystemName || port.name.empty()) return nullptr;
    return OpenNamed(port.name, api_->InGetNumDevs(), InNameAt(), [&](UINT id) {
      return CWinMmIn::Open(api_, clock_, id, std::move(callback), counters_);
    });
  }
  std::unique_ptr<IMidiOutConnection> OpenOutput(const MidiPort& port) override {
    if (port.system != kWinMmSystemName || port.name.empty()) return nullptr;
    return OpenNamed(port.name, api_->OutGetNumDevs(), OutNameAt(),
                     [&](UINT id) { return CWinMmOut::Open(api_, clock_, id, counters_); });
  }
  std::size_t MaxSysExBytes() const override { return kWinMmMaxMessageBytes; }

  MidiLinkCounters Counters() const override {
    MidiLinkCounters c;
    c.queued = counters_->queued;
    c.written = counters_->written;
    c.received = counters_->received;
    c.dropped = counters_->dropped;
    c.refused = counters_->refused;
    return c;
  }

 private:
  std::function<std::string(UINT)> InNameAt() const {
    return [api = api_](UINT id) { return InName(*api, id); };
  }
  std::function<std::string(UINT)> OutNameAt() const {
    return [api = api_](UINT id) { return OutName(*api, id); };
  }
  static std::vector<MidiPort> Ports(UINT count, const std::function<std::string(UINT)>& nameAt) {
    std::vector<MidiPort> ports;
    for (UINT id = 0; id < count; ++id) ports.push_back({kWinMmSystemName, nameAt(id)});
    return ports;
  }

  std::shared_ptr<IWinMm> api_;
  CClock clock_;
  std::shared_ptr<CCounters> counters_ = std::make_shared<CCounters>();
};

}  // namespace

std::shared_ptr<IMidiSystem> CreateWinMmSystem(std::shared_ptr<IWinMm> api, CClock clock) {
  return std::make_shared<CWinMmSystem>(std::move(api), std::move(clock));
}

}  // namespace orva
