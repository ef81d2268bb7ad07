/*
 * Offers one JACK client's input and output ports as a virtual MIDI pair. The receive callback is
 * handed to the input port at construction, while Send queues on the output port and then notifies
 * the client. The factory builds the object first and checks Ready afterwards, so a pair with a
 * refused port is destroyed again, and its destructor passes both ports to RemovePort.
 */
#include "midi/jack/jack_virtual_ports.h"

#include <mutex>

#include "midi/jack/jack_system.h"

namespace orva {
namespace {

class CJackVirtualPorts : public IMidiVirtualPorts {
 public:
  CJackVirtualPorts(std::shared_ptr<CJackClient> client, MidiInputCallback onReceive)
      : client_(std::move(client)) {
    in_ = client_->AddInput("in", "", std::move(onReceive));
    out_ = client_->AddOutput("out", "");
  }
  ~CJackVirtualPorts() override {
    client_->RemovePort(in_);
    client_->RemovePort(out_);
  }
  bool Ready() const { return in_ && out_; }
  bool Send(const std::uint8_t* data, std::size_t length) override {
    std::lock_guard lock(sendMutex_);  // senders take turns, each waiting for room in its own turn
    // A message that was not queued is not announced to the client.
    if (!out_->out.Push(data, length)) return false;
    client_->NoteSend();
    return true;
  }
  std::string SystemName() const override { return CJackMidiSystem::kSystemName; }
  MidiLinkCounters Counters() const override { return client_->Counters(); }

 private:
  std::shared_ptr<CJackClient> client_;
  std::shared_ptr<CJackClient::Port> in_, out_;
  std::mutex sendMutex_;
};

}  // namespace

std::unique_ptr<IMidiVirtualPorts> CreateJackVirtualPorts(std::shared_ptr<CJackClient> client,
                                                          MidiInputCallback onReceive, std::string* error) {
  // Copied first, because client is moved away before the error text needs the name.
  const std::string name = client->Name();
  auto ports = std::make_unique<CJackVirtualPorts>(std::move(client), std::move(onReceive));
  if (ports->Ready()) return ports;
  *error = "the JACK server refused the ports of \"" + name + "\"";
  return nullptr;
}

}  // namespace orva
