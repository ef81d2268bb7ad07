/*
 * Gives the process a virtual input and output under one client name, on JACK when a client opens
 * there and else through RtMidi. Create picks the system and returns one of two pair classes
 * behind the same interface. Received messages go from the system's callback straight to
 * onReceive. Send runs under sendMutex_ and either pushes to the JACK port's queue or repeats
 * RtMidi's send until it is accepted or time runs out.
 */
#include "midi/virtual_ports.h"

#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "midi/jack/jack_client.h"

namespace orva {
namespace {

void SilenceSwallow(RtMidiError::Type, const std::string&, void*) {}

// With an error callback set, RtMidi reports a failed send here and does not throw it, so Send has
// to look at the flag after each try.
struct SendFlag {
  bool failed = false;
  static void Callback(RtMidiError::Type type, const std::string&, void* user) {
    if (type != RtMidiError::DEBUG_WARNING) static_cast<SendFlag*>(user)->failed = true;
  }
};

// On JACK: one client named after the device, with its two ports.
class CJackVirtualPair : public CVirtualPortPair {
 public:
  CJackVirtualPair(std::shared_ptr<CJackClient> client, MidiReceiveCallback onReceive)
      : client_(std::move(client)) {
    in_ = client_->AddInput("in", "",
                            [receive = std::move(onReceive)](const std::uint8_t* d, std::size_t n, bool) {
                              if (receive) receive(d, n);
                            });
    out_ = client_->AddOutput("out", "");
  }
  ~CJackVirtualPair() override {
    client_->RemovePort(in_);
    client_->RemovePort(out_);
  }
  // Send uses out_ without a check, so Create hands out a pair only when this is true.
  bool Ready() const { return in_ && out_; }
  bool Send(const std::uint8_t* data, std::size_t length) override {
    std::lock_guard lock(sendMutex_);
    return out_->out.Push(data, length);
  }
  std::string SystemName() const override { return "JACK"; }
  MidiLinkCounters Counters() const override { return client_->Counters(); }

 private:
  std::shared_ptr<CJackClient> client_;
  std::shared_ptr<CJackClient::Port> in_, out_;
  std::mutex sendMutex_;
};

// Elsewhere, through RtMidi.
class CRtVirtualPair : public CVirtualPortPair {
 public:
  CRtVirtualPair(RtMidi::Api api, const std::string& clientName, MidiReceiveCallback onReceive)
      : api_(api), onReceive_(std::move(onReceive)) {
    in_ = std::make_unique<RtMidiIn>(api, clientName, 1024);
    in_->setErrorCallback(&SilenceSwallow, nullptr);
    in_->ignoreTypes(false, true, true);
    // Set before the port opens, so the first message a peer sends already goes to OnMessage and
    // not to RtMidi's own queue.
    in_->setCallback(&CRtVirtualPair::OnMessage, this);
    in_->openVirtualPort("in");
    out_ = std::make_unique<RtMidiOut>(api, clientName);
    out_->setErrorCallback(&SendFlag::Callback, &flag_);
    out_->openVirtualPort("out");
  }
  ~CRtVirtualPair() override {
    try {
      in_->cancelCallback();
      in_->closePort();
      out_->closePort();
    } catch (const RtMidiError&) {
    }
  }
  bool Send(const std::uint8_t* data, std::size_t length) override {
    std::lock_guard lock(sendMutex_);
    // The deadline is tested only after a failed try, so each message gets at least one.
    // sendMutex_ stays held through the pauses, so a second sender may wait about two seconds
    // before its own two begin.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      flag_.failed = false;
      try {
        out_->sendMessage(data, length);
      } catch (const RtMidiError&) {
        return false;
      }
      if (!flag_.failed) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::string SystemName() const override { return "ALSA"; }

 private:
  static void OnMessage(double, std::vector<unsigned char>* message, void* user) {
    auto* self = static_cast<CRtVirtualPair*>(user);
    if (message != nullptr && !message->empty() && self->onReceive_)
      self->onReceive_(message->data(), message->size());
  }
  RtMidi::Api api_;
  MidiReceiveCallback onReceive_;
  SendFlag flag_;
  std::mutex sendMutex_;
  // Declared after onReceive_ and flag_, so destroyed before them: RtMidi's callbacks use both.
  std::unique_ptr<RtMidiIn> in_;
  std::unique_ptr<RtMidiOut> out_;
};

}  // namespace

std::unique_ptr<CVirtualPortPair> CVirtualPortPair::Create(const std::string& clientName,
                                                           MidiReceiveCallback onReceive,
                                                           std::string* error) {
  // An open JACK client settles the choice: if its ports are refused, Create fails and RtMidi is
  // not tried.
  if (auto client = CJackClient::Open(clientName, nullptr)) {
    auto pair = std::make_unique<CJackVirtualPair>(std::move(client), onReceive);
    if (pair->Ready()) return pair;
    *error = "the JACK server refused the ports of \"" + clientName + "\"";
    return nullptr;
  }
  std::vector<RtMidi::Api> apis;
  RtMidi::getCompiledApi(apis);
  for (RtMidi::Api api : {RtMidi::LINUX_ALSA, RtMidi::MACOSX_CORE}) {
    if (std::find(apis.begin(), apis.end(), api) == apis.end()) continue;
    if (api == RtMidi::LINUX_ALSA && access("/dev/snd/seq", R_OK | W_OK) != 0) continue;
    try {
      // onReceive is copied, not moved, because a throw here sends the loop on to the next system,
      // which needs it too.
      return std::make_unique<CRtVirtualPair>(api, clientName, onReceive);
    } catch (const RtMidiError& e) {
      *error = e.getMessage();
    }
  }
  // A reason left by a throw above is kept. Systems passed over leave error untouched, so the
  // general text appears only if the caller passed an empty string.
  if (error->empty()) {
    *error =
        "no MIDI system is available: start a JACK server, or use a host with the ALSA sequencer "
        "(/dev/snd/seq)";
  }
  return nullptr;
}

}  // namespace orva
