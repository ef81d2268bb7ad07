// The RtMidi backend, for the MIDI systems other than JACK (the ALSA sequencer here). Each RtMidi
// object is its own client of the MIDI system; the port lists of every usable system are joined,
// inputs and outputs apart, each port named with its system.
#include "midi/rtmidi/rtmidi_system.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "midi/rtmidi/rtmidi_ports.h"

namespace orva {
namespace {

// This process's clients are named clientName plus one of these; the own-port filter knows them all.
constexpr const char* kListClient = "-list";
constexpr const char* kInClient = "-in";
constexpr const char* kOutClient = "-out";

// Lists one system's ports, in the order its RtMidi objects number them: one RtMidi object per
// direction, guarded by one lock.
class CPortLister {
 public:
  CPortLister(RtMidi::Api api, const std::string& clientName) : api_(api) {
    in_ = std::make_unique<RtMidiIn>(api, clientName);
    in_->setErrorCallback(&CRtErrorFlag::Callback, &errors_);
    out_ = std::make_unique<RtMidiOut>(api, clientName);
    out_->setErrorCallback(&CRtErrorFlag::Callback, &errors_);
  }
  RtMidi::Api Api() const { return api_; }
  // Every port of that direction, own ones included; empty names stand for unreadable entries.
  std::vector<std::string> RawNames(bool inputs) {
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
  RtMidi::Api api_;
  std::mutex mutex_;
  CRtErrorFlag errors_;
  std::unique_ptr<RtMidiIn> in_;
  std::unique_ptr<RtMidiOut> out_;
};

class CRtInConnection : public IMidiInConnection {
 public:
  explicit CRtInConnection(std::unique_ptr<CRtInput> input) : input_(std::move(input)) {}

 private:
  std::unique_ptr<CRtInput> input_;
};

class CRtOutConnection : public IMidiOutConnection {
 public:
  explicit CRtOutConnection(std::unique_ptr<CRtOutput> output) : output_(std::move(output)) {}
  bool Send(const std::uint8_t* data, std::size_t length) override { return output_->Send(data, length); }
  void Interrupt() override { output_->Interrupt(); }

 private:
  std::unique_ptr<CRtOutput> output_;
};

// RtMidi opens a port by its number, which moves when a port before it goes: the number is looked
// up by name on the very object that opens it, just before. False when no port bears the name.
template <class RtPort>
bool OpenNamed(RtPort& port, const std::string& name, const char* ourName) {
  RtMidi& midi = port.Midi();
  const unsigned int count = midi.getPortCount();
  for (unsigned int number = 0; number < count; ++number) {
    if (midi.getPortName(number) != name) continue;
    midi.openPort(number, ourName);
    return midi.isPortOpen() && !port.ErrorRaised();
  }
  return false;
}

class CRtMidiSystem : public IMidiSystem {
 public:
  explicit CRtMidiSystem(std::string clientName) : clientName_(std::move(clientName)) {
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);
    for (RtMidi::Api api : apis) {
      if (!RtApiUsable(api)) continue;
      try {
        listers_.push_back(std::make_unique<CPortLister>(api, clientName_ + kListClient));
      } catch (const RtMidiError&) {
      }
    }
  }

  std::vector<MidiPort> InputPorts() override { return Ports(true); }
  std::vector<MidiPort> OutputPorts() override { return Ports(false); }

  std::unique_ptr<IMidiInConnection> OpenInput(const MidiPort& port, MidiInputCallback callback) override {
    const auto api = ApiOf(port);
    if (!api) return nullptr;
    try {
      auto input = std::make_unique<CRtInput>(*api, clientName_ + kInClient, std::move(callback));
      if (!OpenNamed(*input, port.name, "in")) return nullptr;
      return std::make_unique<CRtInConnection>(std::move(input));
    } catch (const RtMidiError&) {
      return nullptr;
    }
  }

  std::unique_ptr<IMidiOutConnection> OpenOutput(const MidiPort& port) override {
    const auto api = ApiOf(port);
    if (!api) return nullptr;
    try {
      auto output = std::make_unique<CRtOutput>(*api, clientName_ + kOutClient);
      if (!OpenNamed(*output, port.name, "out")) return nullptr;
      return std::make_unique<CRtOutConnection>(std::move(output));
    } catch (const RtMidiError&) {
      return nullptr;
    }
  }

  // The least of the systems' own (RtMaxSysExBytes): the ALSA sequencer's, here.
  std::size_t MaxSysExBytes() const override {
    std::size_t max = 65536;
    for (const auto& l : listers_) max = std::min(max, RtMaxSysExBytes(l->Api()));
    return max;
  }
  bool Empty() const { return listers_.empty(); }

 private:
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

  std::vector<MidiPort> Ports(bool inputs) {
    std::vector<MidiPort> ports;
    for (auto& l : listers_) {
      for (auto& n : l->RawNames(inputs)) {
        if (!n.empty() && !IsOwn(n)) ports.push_back({RtSystemName(l->Api()), std::move(n)});
      }
    }
    return ports;
  }

  // The system of RtMidi's that hosts port; none when none here does. An unreadable entry is listed
  // by no name, and is never one to open.
  std::optional<RtMidi::Api> ApiOf(const MidiPort& port) const {
    if (port.name.empty()) return std::nullopt;
    for (const auto& l : listers_) {
      if (RtSystemName(l->Api()) == port.system) return l->Api();
    }
    return std::nullopt;
  }

  std::string clientName_;
  std::vector<std::unique_ptr<CPortLister>> listers_;
};

}  // namespace

std::shared_ptr<IMidiSystem> CreateRtMidiSystem(const std::string& clientName) {
  auto system = std::make_shared<CRtMidiSystem>(clientName);
  if (system->Empty()) return nullptr;
  return system;
}

}  // namespace orva
