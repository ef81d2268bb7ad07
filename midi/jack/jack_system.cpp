#include "midi/jack/jack_system.h"

#include <algorithm>

namespace orva {
namespace {

class CJackInConnection : public IMidiInConnection {
 public:
  CJackInConnection(std::shared_ptr<CJackClient> client, std::shared_ptr<CJackClient::Port> port)
      : client_(std::move(client)), port_(std::move(port)) {}
  ~CJackInConnection() override { client_->RemovePort(port_); }

 private:
  std::shared_ptr<CJackClient> client_;
  std::shared_ptr<CJackClient::Port> port_;
};

class CJackOutConnection : public IMidiOutConnection {
 public:
  // inputs: the client that delivers this process's incoming messages, which measures how soon a
  // send follows them.
  CJackOutConnection(std::shared_ptr<CJackClient> client, std::shared_ptr<CJackClient::Port> port,
                     std::shared_ptr<CJackClient> inputs)
      : client_(std::move(client)), port_(std::move(port)), inputs_(std::move(inputs)) {}
  ~CJackOutConnection() override { client_->RemovePort(port_); }
  bool Send(const std::uint8_t* data, std::size_t length) override {
    if (!port_->out.Push(data, length)) return false;
    inputs_->NoteSend();
    return true;
  }
  void Interrupt() override { port_->out.Interrupt(); }

 private:
  std::shared_ptr<CJackClient> client_;
  std::shared_ptr<CJackClient::Port> port_;
  std::shared_ptr<CJackClient> inputs_;
};

}  // namespace

std::shared_ptr<CJackMidiSystem> CJackMidiSystem::Open(const std::string& clientName) {
  // PipeWire's JACK skips a client's cycle while one of its notification callbacks runs: a skipped
  // input cycle loses what the device wrote in it, and a skipped output cycle sends the port's last
  // messages again (bench/pipewire/jack_midi_probe, docs/performance.md). The clients with ports
  // hear of nothing; a third one, without ports or cycles, hears of the graph's changes.
  auto inputs = CJackClient::Open(clientName + "-in", nullptr, CJackClient::Notices::kNone);
  if (!inputs) return nullptr;
  auto outputs = CJackClient::Open(clientName + "-out", nullptr, CJackClient::Notices::kNone);
  if (!outputs) return nullptr;
  auto graph = CJackClient::Open(clientName + "-graph", nullptr, CJackClient::Notices::kGraphWithoutPorts);
  if (!graph) return nullptr;
  return std::make_shared<CJackMidiSystem>(std::move(inputs), std::move(outputs), std::move(graph));
}

std::vector<MidiPort> CJackMidiSystem::Ports(bool readable) {
  auto names = in_->PortNames(readable);
  // Each client leaves out its own ports; the other's go here. A whole client name is compared:
  // process 1234's "t9upd-1234-out" begins with process 123's "t9upd-123" too.
  const std::string other = out_->Name() + ':';
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const std::string& n) { return n.compare(0, other.size(), other) == 0; }),
              names.end());
  std::vector<MidiPort> ports;
  ports.reserve(names.size());
  for (auto& n : names) {
    MidiPort port(kSystemName, std::move(n));
    port.aliases = in_->Aliases(port.name);  // where a bridge names the device it mirrors
    ports.push_back(std::move(port));
  }
  return ports;
}

MidiLinkCounters CJackMidiSystem::Counters() const {
  MidiLinkCounters c = in_->Counters();
  c += out_->Counters();
  c += graph_->Counters();  // the late cycles: the graph's client alone hears of them
  return c;
}

std::unique_ptr<IMidiInConnection> CJackMidiSystem::OpenInput(const MidiPort& peer,
                                                              MidiInputCallback callback) {
  if (peer.system != kSystemName || peer.name.empty()) return nullptr;  // no name: no peer to connect
  auto port = in_->AddInput("in-" + std::to_string(nextPort_++), peer.name, std::move(callback));
  if (!port) return nullptr;
  return std::make_unique<CJackInConnection>(in_, std::move(port));
}

std::unique_ptr<IMidiOutConnection> CJackMidiSystem::OpenOutput(const MidiPort& peer) {
  if (peer.system != kSystemName || peer.name.empty()) return nullptr;  // no name: no peer to connect
  auto port = out_->AddOutput("out-" + std::to_string(nextPort_++), peer.name);
  if (!port) return nullptr;
  return std::make_unique<CJackOutConnection>(out_, std::move(port), in_);
}

}  // namespace orva
