// Virtual ports through RtMidi: each direction is a client of its own, both named clientName.
#include <algorithm>
#include <vector>

#include "midi/rtmidi/rtmidi_ports.h"
#include "midi/rtmidi/rtmidi_system.h"

namespace orva {
namespace {

class CRtVirtualPorts : public IMidiVirtualPorts {
 public:
  // Throws RtMidiError when a client cannot be created.
  CRtVirtualPorts(RtMidi::Api api, const std::string& clientName, MidiInputCallback onReceive)
      : api_(api), in_(api, clientName, std::move(onReceive)), out_(api, clientName) {
    in_.Midi().openVirtualPort("in");
    out_.Midi().openVirtualPort("out");
  }
  bool Opened() const { return !in_.ErrorRaised() && !out_.ErrorRaised(); }
  bool Send(const std::uint8_t* data, std::size_t length) override { return out_.Send(data, length); }
  std::string SystemName() const override { return RtSystemName(api_); }

 private:
  RtMidi::Api api_;
  CRtInput in_;
  CRtOutput out_;
};

}  // namespace

std::unique_ptr<IMidiVirtualPorts> OpenRtMidiVirtualPorts(const std::string& clientName,
                                                          const MidiInputCallback& onReceive,
                                                          std::string* error) {
  std::vector<RtMidi::Api> apis;
  RtMidi::getCompiledApi(apis);
  // The systems whose virtual ports others can connect to.
  for (RtMidi::Api api : {RtMidi::LINUX_ALSA, RtMidi::MACOSX_CORE}) {
    if (std::find(apis.begin(), apis.end(), api) == apis.end() || !RtApiUsable(api)) continue;
    try {
      auto ports = std::make_unique<CRtVirtualPorts>(api, clientName, onReceive);
      if (ports->Opened()) return ports;
      *error = "the " + ports->SystemName() + " MIDI system refused the ports of \"" + clientName + "\"";
    } catch (const RtMidiError& e) {
      *error = e.getMessage();
    }
  }
  return nullptr;
}

}  // namespace orva
