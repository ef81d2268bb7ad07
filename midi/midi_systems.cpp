// The host's MIDI systems joined: the ALSA sequencer (through RtMidi) first, then a JACK server.
// Each device is listed once: where both run, JACK's bridges of ALSA ports are left out.
#include <algorithm>
#include <mutex>

#include "midi/jack/jack_system.h"
#include "midi/midi_system.h"
#include "midi/rtmidi/rtmidi_system.h"

namespace orva {
namespace {

class CMidiSystems : public IMidiSystem {
 public:
  explicit CMidiSystems(std::string clientName) : clientName_(std::move(clientName)) { Rescan(); }
  ~CMidiSystems() override {
    if (auto jack = Jack()) jack->SetChangeListener(nullptr);
  }

  void Rescan() override {
    std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    std::size_t max = 65536;
    if (other_) max = std::min(max, other_->MaxSysExBytes());
    if (jack_) max = std::min(max, jack_->MaxSysExBytes());
    return max;
  }

  bool SetChangeListener(std::function<void()> onChange) override {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(onChange);
    std::lock_guard systems(mutex_);
    return other_ == nullptr && jack_ != nullptr;
  }

  MidiLinkCounters Counters() const override {
    std::lock_guard lock(mutex_);
    MidiLinkCounters c = retired_;
    if (jack_) c += jack_->Counters();
    return c;
  }

 private:
  std::pair<std::shared_ptr<IMidiSystem>, std::shared_ptr<CJackMidiSystem>> Systems() const {
    std::lock_guard lock(mutex_);
    return {other_, jack_};
  }
  std::shared_ptr<CJackMidiSystem> Jack() const { return Systems().second; }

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

  void Notify() {
    std::lock_guard lock(listenerMutex_);
    if (listener_) listener_();
  }

  const std::string clientName_;
  mutable std::mutex mutex_;
  std::shared_ptr<IMidiSystem> other_;
  std::shared_ptr<CJackMidiSystem> jack_;
  MidiLinkCounters retired_;
  std::mutex listenerMutex_;
  std::function<void()> listener_;
};

}  // namespace

std::shared_ptr<IMidiSystem> CreateMidiSystem(const std::string& clientName) {
  return std::make_shared<CMidiSystems>(clientName);
}

}  // namespace orva
