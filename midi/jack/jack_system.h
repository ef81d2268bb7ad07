// The MIDI system on a JACK server, through two clients of this process: one for its inputs, one
// for its outputs, both activated once (and a third, without ports, for the graph's notices). A single client
// with both would close a loop through any device that answers on one client (a bridge's, or a device's own):
// JACK cannot order such a cycle, so the input would read the device's last buffer before the device has
// written the new one, and each late cycle would repeat or lose a message.
#pragma once

#include <memory>
#include <string>

#include "midi/jack/jack_client.h"
#include "midi/midi_system.h"

namespace orva {

class CJackMidiSystem : public IMidiSystem {
 public:
  static constexpr const char* kSystemName = "JACK";

  CJackMidiSystem(std::shared_ptr<CJackClient> inputs, std::shared_ptr<CJackClient> outputs,
                  std::shared_ptr<CJackClient> graph)
      : in_(std::move(inputs)), out_(std::move(outputs)), graph_(std::move(graph)) {}
  // The clients are named clientName-in, clientName-out and clientName-graph (the one that hears of
  // the graph's changes); nullptr when no JACK server is reachable.
  static std::shared_ptr<CJackMidiSystem> Open(const std::string& clientName);

  bool Alive() const { return in_->Alive() && out_->Alive() && graph_->Alive(); }

  // The ports by their full names: the server connects by name, and fails when the port is gone.
  std::vector<MidiPort> InputPorts() override { return Ports(true); }
  std::vector<MidiPort> OutputPorts() override { return Ports(false); }
  std::unique_ptr<IMidiInConnection> OpenInput(const MidiPort& port, MidiInputCallback callback) override;
  std::unique_ptr<IMidiOutConnection> OpenOutput(const MidiPort& port) override;
  // What the outputs' queues and the server's port buffers carry; the inputs take as much.
  std::size_t MaxSysExBytes() const override { return out_->MaxMessageBytes(); }
  bool SetChangeListener(std::function<void()> onChange) override {
    graph_->SetChangeListener(std::move(onChange));
    return true;
  }
  MidiLinkCounters Counters() const override;

 private:
  std::vector<MidiPort> Ports(bool readable);

  std::shared_ptr<CJackClient> in_;
  std::shared_ptr<CJackClient> out_;
  std::shared_ptr<CJackClient> graph_;
  std::atomic<int> nextPort_{1};
};

}  // namespace orva
