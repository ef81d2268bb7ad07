// A MIDI system seen through a layer that counts the connections open now and the port lists read,
// so that a test sees which calls reached the system; and a real-time poll for what another thread
// makes true.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "midi/midi_system.h"

namespace orva::test {

// Change notices pass through only when asked for.
class CCountingLayer : public IMidiSystem {
 public:
  CCountingLayer(std::shared_ptr<IMidiSystem> inner, bool passNotices)
      : inner_(std::move(inner)), passNotices_(passNotices) {}
  std::atomic<int> open{0};
  std::atomic<int> lists{0};

  std::vector<MidiPort> InputPorts() override {
    ++lists;
    return inner_->InputPorts();
  }
  std::vector<MidiPort> OutputPorts() override {
    ++lists;
    return inner_->OutputPorts();
  }
  std::unique_ptr<IMidiInConnection> OpenInput(const MidiPort& port, MidiInputCallback callback) override {
    auto c = inner_->OpenInput(port, std::move(callback));
    if (!c) return nullptr;
    return std::make_unique<In>(std::move(c), open);
  }
  std::unique_ptr<IMidiOutConnection> OpenOutput(const MidiPort& port) override {
    auto c = inner_->OpenOutput(port);
    if (!c) return nullptr;
    return std::make_unique<Out>(std::move(c), open);
  }
  std::size_t MaxSysExBytes() const override { return inner_->MaxSysExBytes(); }
  bool SetChangeListener(std::function<void()> onChange) override {
    return passNotices_ && inner_->SetChangeListener(std::move(onChange));
  }

 private:
  struct In : IMidiInConnection {
    In(std::unique_ptr<IMidiInConnection> c, std::atomic<int>& n) : inner(std::move(c)), count(n) { ++count; }
    ~In() override {
      inner.reset();
      --count;
    }
    std::unique_ptr<IMidiInConnection> inner;
    std::atomic<int>& count;
  };
  struct Out : IMidiOutConnection {
    Out(std::unique_ptr<IMidiOutConnection> c, std::atomic<int>& n) : inner(std::move(c)), count(n) {
      ++count;
    }
    ~Out() override {
      inner.reset();
      --count;
    }
    bool Send(const std::uint8_t* data, std::size_t length) override { return inner->Send(data, length); }
    void Interrupt() override { inner->Interrupt(); }
    std::unique_ptr<IMidiOutConnection> inner;
    std::atomic<int>& count;
  };
  std::shared_ptr<IMidiSystem> inner_;
  bool passNotices_;
};

// Polls, bounded in real time, for what another thread makes true.
inline bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orva::test
