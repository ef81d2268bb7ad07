/*
 * Wraps RtMidi's input and output objects and turns the library's error reports into a flag. Code
 * that opens a port reads the flag through ErrorRaised, while Send clears and reads it around each
 * try. Received messages pass from OnMessage to the stored callback. Send repeats through
 * CBoundedSend until a try succeeds, the bound is reached, the library throws or Interrupt steps
 * in.
 */
#include "midi/rtmidi/rtmidi_ports.h"

#include <unistd.h>

#include "midi/bounded_send.h"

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

std::string RtSystemName(RtMidi::Api api) {
  return api == RtMidi::LINUX_ALSA ? "ALSA" : RtMidi::getApiDisplayName(api);
}

std::size_t RtMaxSysExBytes(RtMidi::Api api) {
  if (api == RtMidi::LINUX_ALSA) return std::size_t{199} * 28;
  return 65536;
}

void CRtErrorFlag::Callback(RtMidiError::Type type, const std::string&, void* user) {
  if (type != RtMidiError::DEBUG_WARNING) static_cast<CRtErrorFlag*>(user)->raised = true;
}

CRtInput::CRtInput(RtMidi::Api api, const std::string& clientName, MidiInputCallback callback)
    : callback_(std::move(callback)) {
  midi_ = std::make_unique<RtMidiIn>(api, clientName, 1024);
  // Creating the client above throws on failure, since no error callback is set yet; from here on
  // errors raise the flag.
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

CRtOutput::CRtOutput(RtMidi::Api api, const std::string& clientName, CClock clock)
    : maxBytes_(RtMaxSysExBytes(api)), clock_(std::move(clock)) {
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
  // sendMutex_ stays held across all tries, while Interrupt needs only mutex_, so it need not wait
  // for the whole send.
  std::lock_guard send(sendMutex_);
  std::unique_lock lock(mutex_);
  bool failed = false;  // the library threw: no retry helps
  auto tryOnce = [&] {
    // The flag stays up once raised, so without this one full buffer would fail every later try.
    errors_.raised = false;
    try {
      midi_->sendMessage(data, length);
    } catch (const RtMidiError&) {
      failed = true;
    }
    return !failed && !errors_.raised;
  };
  return CBoundedSend(clock_).Retry(
      lock, cv_, tryOnce, [&] { return failed || interrupted_; }, 1);
}

void CRtOutput::Interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

}  // namespace orva
