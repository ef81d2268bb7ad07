// An in-memory MIDI system: named ports that a test or the in-process simulator drives from the
// device's side, with no MIDI server. Ports can be unplugged and plugged back, as a restarting
// device does, and messages to the host can be dropped or delayed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/midi_system.h"

namespace orva {

class CLoopbackMidiSystem;

// The device end of a pair of loopback ports: the host's input port (device → host) and the
// host's output port (host → device).
class CLoopbackDevice {
 public:
  // Receives every message the host sends to this device, on the sending thread.
  void SetReceiver(MidiReceiveCallback receiver);
  // Delivers a message to the host's open input connection. False when the device is unplugged or
  // the host has not opened the port; then the message is lost, as on a real link.
  bool SendToHost(const std::uint8_t* data, std::size_t length);
  // Messages sent back to back, which reach the host together.
  bool SendBatchToHost(const std::vector<std::vector<std::uint8_t>>& messages);
  void Unplug();
  void Plug();
  bool Plugged() const;
  // Test faults on the device → host direction.
  void DropNextToHost(int count);
  void SetDelayToHostMs(int ms);

 private:
  friend class CLoopbackMidiSystem;
  CLoopbackDevice(CLoopbackMidiSystem* system, std::string inName, std::string outName)
      : system_(system), inName_(std::move(inName)), outName_(std::move(outName)) {}
  CLoopbackMidiSystem* system_;
  std::string inName_, outName_;
};

class CLoopbackMidiSystem : public IMidiSystem, public std::enable_shared_from_this<CLoopbackMidiSystem> {
 public:
  explicit CLoopbackMidiSystem(std::size_t maxSysExBytes = 65536);
  ~CLoopbackMidiSystem() override;

  // Adds a device whose ports are named hostInName (what the host receives on) and hostOutName.
  std::shared_ptr<CLoopbackDevice> AddDevice(const std::string& hostInName, const std::string& hostOutName);
  // A plain port pair with nothing behind it, like a MIDI through port.
  void AddPassivePorts(const std::string& hostInName, const std::string& hostOutName);

  std::vector<std::string> InputPortNames() override;
  std::vector<std::string> OutputPortNames() override;
  std::unique_ptr<IMidiInConnection> OpenInput(std::size_t index, const std::string& name,
                                               MidiInputCallback callback) override;
  std::unique_ptr<IMidiOutConnection> OpenOutput(std::size_t index, const std::string& name) override;
  std::size_t MaxSysExBytes() const override { return maxSysExBytes_; }

  // Opens an output or input by name alone (for tests and the simulator).
  int OpenCountForTests() const;

 private:
  friend class CLoopbackDevice;
  struct Port {
    std::string name;
    std::uint64_t generation = 0;  // changes on every plug, so connections to an old plug go dead
    bool plugged = true;
    // input ports (device → host)
    MidiInputCallback hostCallback;
    std::uint64_t callbackOwner = 0;
    // output ports (host → device)
    MidiReceiveCallback deviceReceiver;
    int dropNext = 0;
    int delayMs = 0;
  };
  class InConnection;
  class OutConnection;

  std::vector<std::string> Names(const std::vector<std::shared_ptr<Port>>& ports);
  std::shared_ptr<Port> FindIn(const std::string& name);
  std::shared_ptr<Port> FindOut(const std::string& name);
  void Deliver(std::shared_ptr<Port> port, std::uint64_t generation, std::vector<std::uint8_t> bytes);
  void DelayLoop();

  const std::size_t maxSysExBytes_;
  mutable std::recursive_mutex mutex_;          // held while a callback runs, so closing waits for it
  std::vector<std::shared_ptr<Port>> inputs_;   // host order
  std::vector<std::shared_ptr<Port>> outputs_;  // host order
  std::uint64_t nextOwner_ = 1;
  std::uint64_t nextGeneration_ = 1;
  int openCount_ = 0;

  struct Delayed {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<Port> port;
    std::uint64_t generation;
    std::vector<std::uint8_t> bytes;
  };
  std::mutex delayMutex_;
  std::condition_variable delayCv_;
  std::vector<Delayed> delayed_;
  bool stopping_ = false;
  std::thread delayThread_;
};

}  // namespace orva
