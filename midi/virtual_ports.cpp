#include "midi/virtual_ports.h"

#include <jack/jack.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "midi/rtmidi_jack.h"

namespace orva {
namespace {

void Silent(const char*) {}

void SilenceSwallow(RtMidiError::Type, const std::string&, void*) {}

struct SendFlag {
  bool failed = false;
  static void Callback(RtMidiError::Type type, const std::string&, void* user) {
    if (type != RtMidiError::DEBUG_WARNING) static_cast<SendFlag*>(user)->failed = true;
  }
};

class CRtVirtualPair : public CVirtualPortPair {
 public:
  CRtVirtualPair(RtMidi::Api api, const std::string& clientName, MidiReceiveCallback onReceive)
      : api_(api), onReceive_(std::move(onReceive)) {
    in_ = std::make_unique<RtMidiIn>(api, clientName, 1024);
    in_->setErrorCallback(&SilenceSwallow, nullptr);
    in_->ignoreTypes(false, true, true);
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
    LetJackProcessCallsEnd(*out_);
  }
  bool Send(const std::uint8_t* data, std::size_t length) override {
    std::lock_guard lock(sendMutex_);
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
  std::string SystemName() const override { return api_ == RtMidi::UNIX_JACK ? "JACK" : "ALSA"; }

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
  std::unique_ptr<RtMidiIn> in_;
  std::unique_ptr<RtMidiOut> out_;
};

}  // namespace

std::unique_ptr<CVirtualPortPair> CVirtualPortPair::Create(const std::string& clientName,
                                                           MidiReceiveCallback onReceive,
                                                           std::string* error) {
  jack_set_error_function(Silent);
  jack_set_info_function(Silent);
  std::vector<RtMidi::Api> apis;
  RtMidi::getCompiledApi(apis);
  for (RtMidi::Api api : {RtMidi::UNIX_JACK, RtMidi::LINUX_ALSA, RtMidi::MACOSX_CORE}) {
    if (std::find(apis.begin(), apis.end(), api) == apis.end()) continue;
    if (api == RtMidi::UNIX_JACK) {
      jack_status_t status{};
      jack_client_t* probe = jack_client_open("t9probe", JackNoStartServer, &status);
      if (probe == nullptr) continue;
      jack_client_close(probe);
    }
    if (api == RtMidi::LINUX_ALSA && access("/dev/snd/seq", R_OK | W_OK) != 0) continue;
    try {
      return std::make_unique<CRtVirtualPair>(api, clientName, onReceive);
    } catch (const RtMidiError& e) {
      *error = e.getMessage();
    }
  }
  if (error->empty()) {
    *error =
        "no MIDI system is available: start a JACK server, or use a host with the ALSA sequencer "
        "(/dev/snd/seq)";
  }
  return nullptr;
}

}  // namespace orva
