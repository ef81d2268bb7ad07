// An in-memory MIDI system: named ports that a test or the in-process simulator drives from the
// device's side, with no MIDI server. Ports can be unplugged and plugged back, as a restarting
// device does; every change of the port lists is noticed to the change listener.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/midi_system.h"

namespace orva {

class CLoopbackMidiSystem;

// The device end of a pair of loopback ports: the host's input port (device → host) and the
// host's output port (host → device).
class CLoopbackDevice {
 public:
  // Receives every message the host sends to this device, on the sending thread. No call of the
  // receiver it replaces is running once this returned.
  void SetReceiver(MidiInputCallback receiver);
  // Delivers a message to the host's open input connection. False when the device is unplugged or
  // the host has not opened the port; then the message is lost, as on a real link. False too, and
  // nothing delivered, for a message longer than the system carries.
  bool SendToHost(const std::uint8_t* data, std::size_t length);
  // Messages sent back to back, which reach the host together; one too long is lost, and the
  // result false.
  bool SendBatchToHost(const std::vector<std::vector<std::uint8_t>>& messages);
  void Unplug();
  void Plug();
  bool Plugged() const;

 private:
  friend class CLoopbackMidiSystem;
  CLoopbackDevice(CLoopbackMidiSystem* system, std::string inName, std::string outName)
      : system_(system), inName_(std::move(inName)), outName_(std::move(outName)) {}
  CLoopbackMidiSystem* system_;
  std::string inName_, outName_;
};

class CLoopbackMidiSystem : public IMidiSystem, public std::enable_shared_from_this<CLoopbackMidiSystem> {
 public:
  static constexpr const char* kSystemName = "loopback";
  // The value of this system's port named name.
  static MidiPort PortNamed(const std::string& name) { return {kSystemName, name}; }

  // Messages longer than maxSysExBytes are refused both ways, as a real system's would be.
  explicit CLoopbackMidiSystem(std::size_t maxSysExBytes = 65536);

  // Adds a device whose ports are named hostInName (what the host receives on) and hostOutName.
  std::shared_ptr<CLoopbackDevice> AddDevice(const std::string& hostInName, const std::string& hostOutName);
  // A plain port pair with nothing behind it, like a MIDI through port.
  void AddPassivePorts(const std::string& hostInName, const std::string& hostOutName);

  std::vector<MidiPort> InputPorts() override;
  std::vector<MidiPort> OutputPorts() override;
  // A port opens while it is plugged.
  std::unique_ptr<IMidiInConnection> OpenInput(const MidiPort& port, MidiInputCallback callback) override;
  std::unique_ptr<IMidiOutConnection> OpenOutput(const MidiPort& port) override;
  std::size_t MaxSysExBytes() const override { return maxSysExBytes_; }

  // onChange runs whenever ports were added, plugged or unplugged: on the thread that did it, once
  // this system's lock is released, so that it may list the ports. It must not change them itself.
  bool SetChangeListener(std::function<void()> onChange) override;

  // A device the host sees: what the pair sends arrives on the host's input "<clientName>:out", and
  // what the host sends to "<clientName>:in" reaches onReceive. Closing the pair unplugs them; a
  // pair of the same name opened later plugs them back. Fails while a pair of that name is open.
  std::unique_ptr<IMidiVirtualPorts> OpenVirtualPorts(const std::string& clientName,
                                                      MidiInputCallback onReceive,
                                                      std::string* error) override;

 private:
  friend class CLoopbackDevice;
  struct Port {
    std::string name;
    std::uint64_t generation = 0;  // changes on every plug, so connections to an old plug go dead
    bool plugged = true;
    // input ports (device → host)
    MidiInputCallback hostCallback;
    std::uint64_t callbackOwner = 0;
    bool pairOpen = false;  // virtual ports hold this port and its partner
    // output ports (host → device)
    std::mutex receiverMutex;  // held while deviceReceiver runs; never taken under the system lock
    MidiInputCallback deviceReceiver;
  };
  class InConnection;
  class OutConnection;
  class VirtualPorts;

  std::vector<MidiPort> Plugged(const std::vector<std::shared_ptr<Port>>& ports);
  std::shared_ptr<Port> FindIn(const std::string& name);
  std::shared_ptr<Port> FindOut(const std::string& name);
  // The port of list that port names, while it is plugged; nullptr else.
  std::shared_ptr<Port> FindPlugged(const std::vector<std::shared_ptr<Port>>& list, const MidiPort& port);
  void AddPortsLocked(const std::string& hostInName, const std::string& hostOutName);
  // True when a port came back.
  bool PlugLocked(const std::string& hostInName, const std::string& hostOutName);
  bool UnplugLocked(const std::string& hostInName, const std::string& hostOutName);
  void NotifyChange();

  const std::size_t maxSysExBytes_;
  mutable std::recursive_mutex mutex_;          // held while a host callback runs, so closing waits for it
  std::vector<std::shared_ptr<Port>> inputs_;   // host order
  std::vector<std::shared_ptr<Port>> outputs_;  // host order
  std::uint64_t nextOwner_ = 1;
  std::uint64_t nextGeneration_ = 1;

  std::mutex listenerMutex_;  // held while the listener runs
  std::function<void()> listener_;
};

}  // namespace orva
