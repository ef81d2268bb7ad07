// A MIDI system with one device, "ORVA T9", for tests that need control over its output: a derived
// system opens the output its own way. The device's input hands on what the test makes it send.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "midi/midi_system.h"
#include "protocol/clock.h"

namespace orva::test {

class COneDeviceSystem : public IMidiSystem {
 public:
  COneDeviceSystem(CClock clock, std::size_t maxSysExBytes)
      : clock_(std::move(clock)), maxSysExBytes_(maxSysExBytes) {}

  // The device's ports, as the host lists them.
  static inline const MidiPort kInPort = {"one-device", "ORVA T9:out"};
  static inline const MidiPort kOutPort = {"one-device", "ORVA T9:in"};

  std::vector<MidiPort> InputPorts() override { return {kInPort}; }
  std::vector<MidiPort> OutputPorts() override { return {kOutPort}; }
  std::unique_ptr<IMidiInConnection> OpenInput(const MidiPort&, MidiInputCallback callback) override {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
    return std::make_unique<In>(*this);
  }
  std::size_t MaxSysExBytes() const override { return maxSysExBytes_; }

  // The device sends m to the host, on the caller's thread.
  void SendToHost(const std::vector<std::uint8_t>& m) {
    std::lock_guard lock(mutex_);
    if (callback_) callback_(m.data(), m.size(), false);
  }

 protected:
  CClock clock_;
  std::mutex mutex_;

 private:
  struct In : IMidiInConnection {
    explicit In(COneDeviceSystem& s) : system(s) {}
    ~In() override {
      std::lock_guard lock(system.mutex_);
      system.callback_ = nullptr;
    }
    COneDeviceSystem& system;
  };
  const std::size_t maxSysExBytes_;
  MidiInputCallback callback_;
};

}  // namespace orva::test
