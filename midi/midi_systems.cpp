// The host's MIDI systems joined: the ALSA sequencer (through RtMidi) first, then a JACK server.
// Each device is listed once: where both run, JACK's bridges of ALSA ports are left out.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "midi/jack/jack_system.h"
#include "midi/jack/jack_virtual_ports.h"
#include "midi/midi_system.h"
#include "midi/rtmidi/rtmidi_system.h"

namespace orva {
namespace {

class CMidiSystems : public IMidiSystem {
 public:
  CMidiSystems(std::string clientName, MidiSystemOpen open) : clientName_(std::move(clientName)) {
    if (open == MidiSystemOpen::Now) Rescan();
  }
  ~CMidiSystems() override {
    std::shared_ptr<CJackMidiSystem> jack;
    {
      std::lock_guard lock(mutex_);
      jack = jack_;
    }
    if (jack) jack->SetChangeListener(nullptr);
  }

  void Rescan() override {
    std::lock_guard lock(mutex_);
    ScanLocked();
  }

  std::vector<std::string> InputPortNames() override { return Names(true); }
  std::vector<std::string> OutputPortNames() override { return Names(false); }

  std::unique_ptr<IMidiInConnection> OpenInput(std::size_t index, const std::string& name,
                                               MidiInputCallback callback) override {
    auto [other, jack] = Systems();
    const auto otherNames = other ? other->InputPortNames() : std::vector<std::string>{};
    if (index < otherNames.size()) return other->OpenInput(index, name, std::move(callback));
    const auto names = Names(true);
    if (index >= names.size() || names[index] != name || !jack) return nullptr;
    return jack->OpenInputNamed(name, std::move(callback));
  }

  std::unique_ptr<IMidiOutConnection> OpenOutput(std::size_t index, const std::string& name) override {
    auto [other, jack] = Systems();
    const auto otherNames = other ? other->OutputPortNames() : std::vector<std::string>{};
    if (index < otherNames.size()) return other->OpenOutput(index, name);
    const auto names = Names(false);
    if (index >= names.size() || names[index] != name || !jack) return nullptr;
    return jack->OpenOutputNamed(name);
  }

  std::size_t MaxSysExBytes() const override {
    auto [other, jack] = Systems();
    std::size_t max = 65536;
    if (other) max = std::min(max, other->MaxSysExBytes());
    if (jack) max = std::min(max, jack->MaxSysExBytes());
    return max;
  }

  bool SetChangeListener(std::function<void()> onChange) override {
    if (onChange) (void)Systems();  // the answer depends on the systems found
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(onChange);
    std::lock_guard systems(mutex_);
    return other_ == nullptr && jack_ != nullptr;
  }

  std::string Unreachable() const override {
    auto [other, jack] = Systems();
    if (other || jack) return {};
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    return std::string(
               "no MIDI system is reachable: tried the ALSA sequencer (/dev/snd/seq) and a JACK "
               "server (\"") +
           (server != nullptr && server[0] != 0 ? server : "default") + "\")";
  }

  MidiLinkCounters Counters() const override {
    std::lock_guard lock(mutex_);
    MidiLinkCounters c = retired_;
    if (jack_) c += jack_->Counters();
    return c;
  }

  // A reachable JACK server hosts them, on a client of their own; else a system RtMidi serves. Who
  // offers virtual ports needs none of this system's own clients.
  std::unique_ptr<IMidiVirtualPorts> OpenVirtualPorts(const std::string& clientName,
                                                      MidiInputCallback onReceive,
                                                      std::string* error) override {
    if (auto client = CJackClient::Open(clientName, nullptr))
      return CreateJackVirtualPorts(std::move(client), std::move(onReceive), error);
    if (auto ports = OpenRtMidiVirtualPorts(clientName, std::move(onReceive), error)) return ports;
    if (error->empty()) {
      *error =
          "no MIDI system is available: start a JACK server, or use a host with the ALSA sequencer "
          "(/dev/snd/seq)";
    }
    return nullptr;
  }

 private:
  // Opens what is not open yet: the RtMidi systems once, a JACK server whenever none is alive.
  void ScanLocked() const {
    scanned_ = true;
    if (!other_) other_ = CreateRtMidiSystem(clientName_);
    if (jack_ && jack_->Alive()) return;
    if (jack_) {
      // The dead server's clients may outlive this system in a connection: no notice of theirs
      // may reach it.
      jack_->SetChangeListener(nullptr);
      retired_ += jack_->Counters();
    }
    jack_ = CJackMidiSystem::Open(clientName_);
    if (jack_) jack_->SetChangeListener([this] { Notify(); });
  }

  // The systems, opened on the first call that needs them.
  std::pair<std::shared_ptr<IMidiSystem>, std::shared_ptr<CJackMidiSystem>> Systems() const {
    std::lock_guard lock(mutex_);
    if (!scanned_) ScanLocked();
    return {other_, jack_};
  }

  std::vector<std::string> Names(bool inputs) {
    auto [other, jack] = Systems();
    std::vector<std::string> names;
    if (other) names = inputs ? other->InputPortNames() : other->OutputPortNames();
    if (jack) {
      for (auto& n : inputs ? jack->InputPortNames() : jack->OutputPortNames()) {
        if (other && IsAlsaBridgePort(n, jack->Aliases(n))) continue;
        names.push_back(std::move(n));
      }
    }
    return names;
  }

  void Notify() const {
    std::lock_guard lock(listenerMutex_);
    if (listener_) listener_();
  }

  const std::string clientName_;
  // The systems are opened on first use, from the const queries too.
  mutable std::mutex mutex_;
  mutable bool scanned_ = false;
  mutable std::shared_ptr<IMidiSystem> other_;
  mutable std::shared_ptr<CJackMidiSystem> jack_;
  mutable MidiLinkCounters retired_;
  mutable std::mutex listenerMutex_;
  std::function<void()> listener_;
};

}  // namespace

std::shared_ptr<IMidiSystem> CreateMidiSystem(const std::string& clientName, MidiSystemOpen open) {
  return std::make_shared<CMidiSystems>(clientName, open);
}

}  // namespace orva
