// The RtMidi backend, for the MIDI systems other than JACK (the ALSA sequencer here). Each RtMidi
// object is its own client of the MIDI system; the port lists of every usable system are joined,
// inputs and outputs apart, so a list index is a host index.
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
class PortLister {
 public:
  PortLister(RtMidi::Api api, const std::string& clientName) : api_(api) {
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

class RtInConnection : public IMidiInConnection {
 public:
  explicit RtInConnection(std::unique_ptr<CRtInput> input) : input_(std::move(input)) {}

 private:
  std::unique_ptr<CRtInput> input_;
};

class RtOutConnection : public IMidiOutConnection {
 public:
  explicit RtOutConnection(std::unique_ptr<CRtOutput> output) : output_(std::move(output)) {}
  bool Send(const std::uint8_t* data, std::size_t length) override { return output_->Send(data, length); }

 private:
  std::unique_ptr<CRtOutput> output_;
};

class RtMidiSystem : public IMidiSystem {
 public:
  explicit RtMidiSystem(std::string clientName) : clientName_(std::move(clientName)) {
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);
    for (RtMidi::Api api : apis) {
      if (!RtApiUsable(api)) continue;
      try {
        listers_.push_back(std::make_unique<PortLister>(api, clientName_ + kListClient));
      } catch (const RtMidiError&) {
      }
    }
  }

  std::vector<std::string> InputPortNames() override { return Names(true); }
  std::vector<std::string> OutputPortNames() override { return Names(false); }

  std::unique_ptr<IMidiInConnection> OpenInput(std::size_t index, const std::string& name,
                                               MidiInputCallback callback) override {
    auto where = Locate(true, index, name);
    if (!where) return nullptr;
    try {
      auto input = std::make_unique<CRtInput>(where->api, clientName_ + kInClient, std::move(callback));
      if (input->Midi().getPortName(where->local) != where->rawName) return nullptr;
      input->Midi().openPort(where->local, "in");
      if (!input->Midi().isPortOpen() || input->ErrorRaised()) return nullptr;
      return std::make_unique<RtInConnection>(std::move(input));
    } catch (const RtMidiError&) {
      return nullptr;
    }
  }

  std::unique_ptr<IMidiOutConnection> OpenOutput(std::size_t index, const std::string& name) override {
    auto where = Locate(false, index, name);
    if (!where) return nullptr;
    try {
      auto output = std::make_unique<CRtOutput>(where->api, clientName_ + kOutClient);
      if (output->Midi().getPortName(where->local) != where->rawName) return nullptr;
      output->Midi().openPort(where->local, "out");
      if (!output->Midi().isPortOpen() || output->ErrorRaised()) return nullptr;
      return std::make_unique<RtOutConnection>(std::move(output));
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

  std::unique_ptr<IMidiVirtualPorts> OpenVirtualPorts(const std::string& clientName,
                                                      MidiInputCallback onReceive,
                                                      std::string* error) override {
    auto ports = OpenRtMidiVirtualPorts(clientName, std::move(onReceive), error);
    if (!ports && error->empty()) *error = "none of the MIDI systems here hosts virtual ports";
    return ports;
  }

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
