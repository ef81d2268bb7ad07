// This process's one client of a JACK server, for every MIDI port it opens. The process callback
// moves queued messages into the cycle's port buffers and incoming events into per-port queues; a
// thread of the client's own hands those to their callbacks. Port registration, rename and
// connection notices reach one listener.
#pragma once

#include <jack/jack.h>
#include <semaphore.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/jack/cycle_sets.h"
#include "midi/jack/port_queues.h"
#include "midi/midi_system.h"

namespace orva {

// The quantum a client of PipeWire's JACK asks for, unless the environment already asks: 64
// frames at 48 kHz, 1.3 ms, as a desktop's low-latency setting.
inline constexpr const char* kPipeWireLatencyVariable = "PIPEWIRE_LATENCY";
inline constexpr const char* kPipeWireLatency = "64/48000";

class CJackClient {
 public:
  // One registered port of this client.
  struct Port {
    jack_port_t* port = nullptr;
    bool output = false;
    COutQueue out;
    CInQueue in;
    MidiInputCallback callback;
    explicit Port(const std::atomic<bool>* alive) : out(CClock(), alive) {}
  };

  // What a client hears of besides its cycles and the server's end. PipeWire's JACK skips a
  // client's cycle while one of its notification callbacks runs, and every change to the graph
  // fires the graph's: a client whose input must not miss a cycle hears of as little as it can. The
  // skipped cycle of an output sends that port's previous cycle's events again.
  enum class Notices {
    kNone,
    kLateCycles,  // the server's late cycles (xruns)
    // Late cycles and every change to the graph, for SetChangeListener; the client runs no process
    // callback and can hold no port, so that no port's cycle waits for a notice.
    kGraphWithoutPorts,
  };

  // Opens a client named name (the server may add a suffix) and activates it; nullptr, with error
  // set, when no server is reachable.
  static std::shared_ptr<CJackClient> Open(const std::string& name, std::string* error,
                                           Notices notices = Notices::kNone);
  ~CJackClient();
  CJackClient(const CJackClient&) = delete;
  CJackClient& operator=(const CJackClient&) = delete;

  const std::string& Name() const { return name_; }
  // False once the server has shut the client down.
  bool Alive() const { return alive_.load(); }

  // Full names of the server's MIDI ports that send (readable) or receive, this client's left out.
  std::vector<std::string> PortNames(bool readable);
  std::vector<std::string> Aliases(const std::string& portName);

  // Registers a port named shortName and, when peer is not empty, connects it to peer. nullptr when
  // the server refuses either.
  std::shared_ptr<Port> AddOutput(const std::string& shortName, const std::string& peer);
  std::shared_ptr<Port> AddInput(const std::string& shortName, const std::string& peer,
                                 MidiInputCallback callback);
  // Takes the port out of the cycle and off the server, without waiting for a cycle that runs now:
  // that cycle keeps its share of the port until it ends. No callback of it runs once this returned.
  void RemovePort(const std::shared_ptr<Port>& port);

  // A message of this process was queued for sending: the first after a delivery is counted in the
  // pace (MidiLinkCounters::answerToSend), the microseconds since this client's delivering thread
  // woke for the cycle whose messages it delivered last. Any thread; nothing when this client
  // delivered nothing since the last one counted.
  void NoteSend();

  void SetChangeListener(std::function<void()> onChange);
  MidiLinkCounters Counters() const;
  // The longest message an output of this client carries: COutQueue::kMaxMessageBytes, or less
  // once a cycle showed that the server's port buffer takes less.
  std::size_t MaxMessageBytes() const {
    const std::size_t cycle = cycleBytes_.load(std::memory_order_relaxed);
    return cycle != 0 && cycle < COutQueue::kMaxMessageBytes ? cycle : COutQueue::kMaxMessageBytes;
  }

 private:
  explicit CJackClient(jack_client_t* client);
  // The ports the process callback serves; it holds a share of each until it leaves the set.
  struct Cycle {
    std::vector<std::shared_ptr<Port>> outputs;
    std::vector<std::shared_ptr<Port>> inputs;
  };

  static int OnProcess(jack_nframes_t frames, void* self);
  static int OnXrun(void* self);
  static void OnShutdown(jack_status_t, const char*, void* self);
  static void OnPortRegistration(jack_port_id_t, int, void* self);
  static void OnPortRename(jack_port_id_t, const char*, const char*, void* self);
  static void OnPortConnect(jack_port_id_t, jack_port_id_t, int, void* self);
  static void OnClientRegistration(const char*, int, void* self);
  void Notify();
  void Process(jack_nframes_t frames);
  // Hands the process callback a new set of ports; the old one goes once no cycle can use it.
  void Publish();
  void DeliverLoop();
  std::shared_ptr<Port> Add(const std::string& shortName, const std::string& peer, bool output,
                            MidiInputCallback callback);

  jack_client_t* client_;
  std::string name_;
  std::atomic<bool> alive_{true};
  bool portless_ = false;  // no process callback: Notices::kGraphWithoutPorts
  std::atomic<std::uint64_t> xruns_{0};
  std::atomic<std::size_t> cycleBytes_{0};  // the longest event an empty output buffer took; 0 until seen

  std::mutex apiMutex_;            // the server calls made outside the process callback
  mutable std::mutex portsMutex_;  // ports_; held while their callbacks run
  std::vector<std::shared_ptr<Port>> ports_;
  MidiLinkCounters retired_;                             // what the removed ports carried
  CCycleSets<Cycle> cycles_{std::make_unique<Cycle>()};  // written under portsMutex_
  std::atomic<bool> sendersWait_{false};                 // a cycle made room while a sender waited for it

  std::mutex listenerMutex_;
  std::function<void()> listener_;

  // When the delivering thread last woke for a cycle's messages, in steady_clock nanoseconds; 0 once
  // a send after it was counted. Its own clock: libjack's cycle times follow the dummy driver's
  // estimate, which drifts by tens of milliseconds from jack_get_time under load.
  std::atomic<std::int64_t> deliveredAtNs_{0};
  std::array<std::atomic<std::uint64_t>, PaceHistogram::kBuckets> pace_{};

  sem_t deliverWake_{};
  std::atomic<bool> stopping_{false};
  std::thread deliverer_;
};

}  // namespace orva
