// The host's MIDI systems joined: the ALSA sequencer (through RtMidi) first, then a JACK server.
// Each device is listed once: where both run, JACK's bridges of ALSA ports are left out, and kept
// with the ALSA port they mirror.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "midi/bounded_open.h"
#include "midi/bridge_ports.h"
#include "midi/jack/jack_system.h"
#include "midi/jack/jack_virtual_ports.h"
#include "midi/midi_system.h"
#include "midi/rtmidi/rtmidi_system.h"

namespace orva {
namespace {

class CMidiSystems : public IMidiSystem {
 public:
  CMidiSystems(std::string clientName, MidiSystemOpen open, int openBoundMs)
      : clientName_(std::move(clientName)),
        jackOpen_([name = clientName_] { return CJackMidiSystem::Open(name); }, CClock(),
                  [this] { Notify(); }, openBoundMs) {
    if (open == MidiSystemOpen::kNow) Rescan();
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

  std::vector<MidiPort> InputPorts() override { return Ports(true); }
  std::vector<MidiPort> OutputPorts() override { return Ports(false); }

  // The system that hosts port opens it.
  std::unique_ptr<IMidiInConnection> OpenInput(const MidiPort& port, MidiInputCallback callback) override {
    auto host = HostOf(port);
    return host ? host->OpenInput(port, std::move(callback)) : nullptr;
  }
  std::unique_ptr<IMidiOutConnection> OpenOutput(const MidiPort& port) override {
    auto host = HostOf(port);
    return host ? host->OpenOutput(port) : nullptr;
  }

  std::size_t MaxSysExBytes() const override {
    auto [rtMidi, jack] = Systems();
    std::size_t max = 65536;
    if (rtMidi) max = std::min(max, rtMidi->MaxSysExBytes());
    if (jack) max = std::min(max, jack->MaxSysExBytes());
    return max;
  }

  bool SetChangeListener(std::function<void()> onChange) override {
    if (onChange) (void)Systems();  // the answer depends on the systems found
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(onChange);
    std::lock_guard systems(mutex_);
    return rtMidi_ == nullptr && jack_ != nullptr;
  }

  bool Opening() const override { return jackOpen_.Pending(); }

  std::string Unreachable() const override {
    auto [rtMidi, jack] = Systems();
    if (rtMidi || jack) return {};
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
  // offers virtual ports needs none of this system's own clients, so the backends' systems are not
  // asked: the ports are opened here, and only here.
  std::unique_ptr<IMidiVirtualPorts> OpenVirtualPorts(const std::string& clientName,
                                                      MidiInputCallback onReceive,
                                                      std::string* error) override {
    if (auto client = CJackClient::Open(clientName, nullptr, CJackClient::Notices::kLateCycles))
      return CreateJackVirtualPorts(std::move(client), std::move(onReceive), error);
    if (auto ports = OpenRtMidiVirtualPorts(clientName, onReceive, error)) return ports;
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
    if (!rtMidi_) rtMidi_ = CreateRtMidiSystem(clientName_);
    if (jack_ && jack_->Alive()) return;
    if (jack_) {
      // The dead server's clients may outlive this system in a connection: no notice of theirs
      // may reach it.
      jack_->SetChangeListener(nullptr);
      retired_ += jack_->Counters();
    }
    // A server that does not answer within the bound is absent for now; its late answer is taken
    // by the next look (Systems), and announced as a change.
    jack_ = jackOpen_.Open();
    if (jack_) jack_->SetChangeListener([this] { Notify(); });
  }

  // The systems, opened on the first call that needs them: the RtMidi ones and JACK; a JACK server
  // that answered after its bound is taken here.
  std::pair<std::shared_ptr<IMidiSystem>, std::shared_ptr<CJackMidiSystem>> Systems() const {
    std::lock_guard lock(mutex_);
    if (!scanned_ || jackOpen_.Arrived()) ScanLocked();
    return {rtMidi_, jack_};
  }

  std::vector<MidiPort> Ports(bool inputs) {
    auto [rtMidi, jack] = Systems();
    std::vector<MidiPort> ports;
    if (rtMidi) ports = inputs ? rtMidi->InputPorts() : rtMidi->OutputPorts();
    if (!jack) return ports;
    return JoinBridgedPorts(std::move(ports), inputs ? jack->InputPorts() : jack->OutputPorts(),
                            rtMidi != nullptr);
  }

  // JACK's ports go to the JACK server, the others to the systems RtMidi serves.
  std::shared_ptr<IMidiSystem> HostOf(const MidiPort& port) const {
    auto [rtMidi, jack] = Systems();
    if (port.system == CJackMidiSystem::kSystemName) return jack;
    return rtMidi;
  }

  void Notify() const {
    std::lock_guard lock(listenerMutex_);
    if (listener_) listener_();
  }

  const std::string clientName_;
  // The systems are opened on first use, from the const queries too.
  mutable std::mutex mutex_;
  mutable bool scanned_ = false;
  mutable std::shared_ptr<IMidiSystem> rtMidi_;
  mutable std::shared_ptr<CJackMidiSystem> jack_;
  mutable MidiLinkCounters retired_;
  mutable std::mutex listenerMutex_;
  std::function<void()> listener_;
  // Last: its late notice reaches the listener only while this object is whole.
  mutable CBoundedOpen<CJackMidiSystem> jackOpen_;
};

}  // namespace

std::shared_ptr<IMidiSystem> CreateMidiSystem(const std::string& clientName, MidiSystemOpen open,
                                              int openBoundMs) {
  return std::make_shared<CMidiSystems>(clientName, open, openBoundMs);
}

}  // namespace orva
