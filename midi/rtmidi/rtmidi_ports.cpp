#include "midi/rtmidi/rtmidi_ports.h"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace orva {

bool RtApiUsable(RtMidi::Api api) {
  switch (api) {
    case RtMidi::LINUX_ALSA:
      return access("/dev/snd/seq", R_OK | W_OK) == 0;
    case RtMidi::UNIX_JACK:  // served by the libjack backend
    case RtMidi::RTMIDI_DUMMY:
    case RtMidi::UNSPECIFIED:
      return false;
    default:
      return true;
  }
}

std::size_t RtMaxSysExBytes(RtMidi::Api api) {
  if (api == RtMidi::LINUX_ALSA) return 199 * 28;
  return 65536;
}

void CRtErrorFlag::Callback(RtMidiError::Type type, const std::string&, void* user) {
  if (type != RtMidiError::DEBUG_WARNING) static_cast<CRtErrorFlag*>(user)->raised = true;
}

CRtInput::CRtInput(RtMidi::Api api, const std::string& clientName, MidiInputCallback callback)
    : callback_(std::move(callback)) {
  midi_ = std::make_unique<RtMidiIn>(api, clientName, 1024);
  midi_->setErrorCallback(&CRtErrorFlag::Callback, &errors_);
  midi_->ignoreTypes(false, true, true);  // keep System Exclusive
  midi_->setCallback(&CRtInput::OnMessage, this);
}

CRtInput::~CRtInput() {
  try {
    midi_->cancelCallback();
    midi_->closePort();
  } catch (const RtMidiError&) {
  }
  midi_.reset();  // closes the client: no callback runs after this
}

void CRtInput::OnMessage(double, std::vector<unsigned char>* message, void* user) {
  auto* self = static_cast<CRtInput*>(user);
  if (message != nullptr && !message->empty() && self->callback_)
    self->callback_(message->data(), message->size(), false);
}

CRtOutput::CRtOutput(RtMidi::Api api, const std::string& clientName) : maxBytes_(RtMaxSysExBytes(api)) {
  midi_ = std::make_unique<RtMidiOut>(api, clientName);
  midi_->setErrorCallback(&CRtErrorFlag::Callback, &errors_);
}

CRtOutput::~CRtOutput() {
  try {
    midi_->closePort();
  } catch (const RtMidiError&) {
  }
}

bool CRtOutput::Send(const std::uint8_t* data, std::size_t length) {
  if (length > maxBytes_) return false;
  std::lock_guard lock(sendMutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendBoundMs);
  for (;;) {
    errors_.raised = false;
    try {
      midi_->sendMessage(data, length);
    } catch (const RtMidiError&) {
      return false;
    }
    if (!errors_.raised) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace orva
