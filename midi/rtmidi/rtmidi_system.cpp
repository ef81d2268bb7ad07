// The RtMidi backend, for the MIDI systems other than JACK (the ALSA sequencer here). Each RtMidi
// object is its own client of the MIDI system; the port lists of every usable system are joined,
// inputs and outputs apart, so a list index is a host index.
#include "midi/rtmidi/rtmidi_system.h"

#include <rtmidi/RtMidi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

namespace orva {
namespace {

constexpr std::size_t kMaxSysExBytes = 65536;
constexpr auto kSendBound = std::chrono::milliseconds(2000);

// This process's clients are named clientName plus one of these; the own-port filter knows them all.
constexpr const char* kListClient = "-list";
constexpr const char* kInClient = "-in";
constexpr const char* kOutClient = "-out";

bool ApiUsable(RtMidi::Api api) {
  switch (api) {
    case RtMidi::LINUX_ALSA:
      return access("/dev/snd/seq", R_OK | W_OK) == 0;
    case RtMidi::UNIX_JACK:  // served by the libjack backend
    case RtMidi::RTMIDI_DUMMY:
    case RtMidi::UNSPECIFIED:
      return false;
    default:
      return true;
  }
}

struct ErrorFlag {
  std::atomic<bool> raised{false};
  static void Callback(RtMidiError::Type type, const std::string&, void* user) {
    if (type != RtMidiError::DEBUG_WARNING) static_cast<ErrorFlag*>(user)->raised = true;
  }
};

// Lists one system's ports, in the order its RtMidi objects number them.
class PortLister {
 public:
  explicit PortLister(RtMidi::Api api) : api_(api) {}
  virtual ~PortLister() = default;
  RtMidi::Api Api() const { return api_; }
  // Every port of that direction, own ones included; empty names stand for unreadable entries.
  virtual std::vector<std::string> RawNames(bool inputs) = 0;

 private:
  RtMidi::Api api_;
};

// Every system: one RtMidi object per direction, guarded by one lock.
class RtPortLister : public PortLister {
 public:
  RtPortLister(RtMidi::Api api, const std::string& clientName) : PortLister(api) {
    in_ = std::make_unique<RtMidiIn>(api, clientName);
    in_->setErrorCallback(&ErrorFlag::Callback, &errors_);
    out_ = std::make_unique<RtMidiOut>(api, clientName);
    out_->setErrorCallback(&ErrorFlag::Callback, &errors_);
  }
  std::vector<std::string> RawNames(bool inputs) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    try {
      RtMidi& midi = inputs ? static_cast<RtMidi&>(*in_) : static_cast<RtMidi&>(*out_);
      const unsigned int count = midi.getPortCount();
      for (unsigned int i = 0; i < count; ++i) names.push_back(midi.getPortName(i));
    } catch (const RtMidiError&) {
    }
    return names;
  }

 private:
  std::mutex mutex_;
  ErrorFlag errors_;
  std::unique_ptr<RtMidiIn> in_;
  std::unique_ptr<RtMidiOut> out_;
};

struct InState {
  MidiInputCallback callback;
  static void OnMessage(double, std::vector<unsigned char>* message, void* user) {
    auto* self = static_cast<InState*>(user);
    if (message != nullptr && !message->empty()) self->callback(message->data(), message->size(), false);
  }
};

class RtInConnection : public IMidiInConnection {
 public:
  RtInConnection(std::unique_ptr<InState> state, std::unique_ptr<ErrorFlag> errors,
                 std::unique_ptr<RtMidiIn> midi)
      : state_(std::move(state)), errors_(std::move(errors)), midi_(std::move(midi)) {}
  ~RtInConnection() override {
    try {
      midi_->cancelCallback();
      midi_->closePort();
    } catch (const RtMidiError&) {
    }
    midi_.reset();  // closes the client: no callback runs after this
  }

 private:
  std::unique_ptr<InState> state_;
  std::unique_ptr<ErrorFlag> errors_;
  std::unique_ptr<RtMidiIn> midi_;
};

class RtOutConnection : public IMidiOutConnection {
 public:
  RtOutConnection(std::unique_ptr<RtMidiOut> midi, std::unique_ptr<ErrorFlag> errors)
      : midi_(std::move(midi)), errors_(std::move(errors)) {}
  ~RtOutConnection() override {
    try {
      midi_->closePort();
    } catch (const RtMidiError&) {
    }
  }
  bool Send(const std::uint8_t* data, std::size_t length) override {
    // The ring buffer may still hold earlier messages; wait, bounded, while it is full.
    const auto deadline = std::chrono::steady_clock::now() + kSendBound;
    for (;;) {
      errors_->raised = false;
      try {
        midi_->sendMessage(data, length);
      } catch (const RtMidiError&) {
        return false;
      }
      if (!errors_->raised) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::unique_ptr<RtMidiOut> midi_;
  std::unique_ptr<ErrorFlag> errors_;
};

class RtMidiSystem : public IMidiSystem {
 public:
  explicit RtMidiSystem(std::string clientName) : clientName_(std::move(clientName)) {
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);
    for (RtMidi::Api api : apis) {
      if (!ApiUsable(api)) continue;
      std::unique_ptr<PortLister> lister;
      try {
        lister = std::make_unique<RtPortLister>(api, clientName_ + kListClient);
      } catch (const RtMidiError&) {
        continue;
      }
      if (!lister) continue;
      listers_.push_back(std::move(lister));
    }
  }

  std::vector<std::string> InputPortNames() override { return Names(true); }
  std::vector<std::string> OutputPortNames() override { return Names(false); }

  std::unique_ptr<IMidiInConnection> OpenInput(std::size_t index, const std::string& name,
                                               MidiInputCallback callback) override {
    auto where = Locate(true, index, name);
    if (!where) return nullptr;
    auto errors = std::make_unique<ErrorFlag>();
    try {
      auto midi = std::make_unique<RtMidiIn>(where->api, clientName_ + kInClient, 1024);
      midi->setErrorCallback(&ErrorFlag::Callback, errors.get());
      if (midi->getPortName(where->local) != where->rawName) return nullptr;
      midi->ignoreTypes(false, true, true);  // keep System Exclusive
      auto state = std::make_unique<InState>();
      state->callback = std::move(callback);
      midi->setCallback(&InState::OnMessage, state.get());
      midi->openPort(where->local, "in");
      if (!midi->isPortOpen() || errors->raised) {
        midi.reset();
        return nullptr;
      }
      return std::make_unique<RtInConnection>(std::move(state), std::move(errors), std::move(midi));
    } catch (const RtMidiError&) {
      return nullptr;
    }
  }

  std::unique_ptr<IMidiOutConnection> OpenOutput(std::size_t index, const std::string& name) override {
    auto where = Locate(false, index, name);
    if (!where) return nullptr;
    auto errors = std::make_unique<ErrorFlag>();
    try {
      auto midi = std::make_unique<RtMidiOut>(where->api, clientName_ + kOutClient);
      midi->setErrorCallback(&ErrorFlag::Callback, errors.get());
      if (midi->getPortName(where->local) != where->rawName) return nullptr;
      midi->openPort(where->local, "out");
      if (!midi->isPortOpen() || errors->raised) return nullptr;
      return std::make_unique<RtOutConnection>(std::move(midi), std::move(errors));
    } catch (const RtMidiError&) {
      return nullptr;
    }
  }

  std::size_t MaxSysExBytes() const override { return kMaxSysExBytes; }
  bool Empty() const { return listers_.empty(); }

 private:
  struct Location {
    RtMidi::Api api;
    unsigned int local;
    std::string rawName;
  };

  // RtMidi's ALSA names are "client:port id:id". A port is ours only when
  // its whole client name is one of ours: the clients of process 1234 ("t9upd-1234-in") begin with
  // the name of process 123 ("t9upd-123") too.
  bool IsOwn(const std::string& name) const {
    for (const char* client : {kListClient, kInClient, kOutClient}) {
      const std::string prefix = clientName_ + client + ':';
      if (name.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }

  std::vector<std::string> Names(bool inputs) {
    std::vector<std::string> names;
    for (auto& l : listers_) {
      for (auto& n : l->RawNames(inputs)) {
        if (!n.empty() && !IsOwn(n)) names.push_back(std::move(n));
      }
    }
    return names;
  }

  std::optional<Location> Locate(bool inputs, std::size_t index, const std::string& name) {
    std::size_t seen = 0;
    for (auto& l : listers_) {
      const auto raw = l->RawNames(inputs);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        const std::string& n = raw[i];
        if (n.empty() || IsOwn(n)) continue;
        if (seen++ == index) {
          if (n != name) return std::nullopt;
          return Location{l->Api(), static_cast<unsigned int>(i), n};
        }
      }
    }
    return std::nullopt;
  }

  std::string clientName_;
  std::vector<std::unique_ptr<PortLister>> listers_;
};

}  // namespace

std::shared_ptr<IMidiSystem> CreateRtMidiSystem(const std::string& clientName) {
  auto system = std::make_shared<RtMidiSystem>(clientName);
  if (system->Empty()) return nullptr;
  return system;
}

}  // namespace orva
