#include "midi/jack/jack_client.h"

#include <jack/midiport.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace orva {

namespace {
void Silent(const char*) {}
}  // namespace

std::shared_ptr<CJackClient> CJackClient::Open(const std::string& name, std::string* error, Notices notices) {
  static std::once_flag once;
  std::call_once(once, [] {
    // libjack prints before it fails; an absent server must stay quiet.
    jack_set_error_function(Silent);
    jack_set_info_function(Silent);
    // PipeWire's libjack runs a client's graph at the quantum the client asks for, within the
    // server's bounds; a desktop's default (1024 at 48 kHz) would cost two of them, some 43 ms, per
    // request and answer. What the user set stays. jackd's libjack does not read it.
    setenv(kPipeWireLatencyVariable, kPipeWireLatency, 0);
  });
  jack_status_t status{};
  jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
  if (client == nullptr) {
    if (error != nullptr) *error = "no JACK server is running";
    return nullptr;
  }
  std::shared_ptr<CJackClient> self(new CJackClient(client));
  const bool graph = notices == Notices::kGraphWithoutPorts;
  self->portless_ = graph;
  if (!graph) jack_set_process_callback(client, &CJackClient::OnProcess, self.get());
  jack_on_info_shutdown(client, &CJackClient::OnShutdown, self.get());
  if (notices != Notices::kNone) jack_set_xrun_callback(client, &CJackClient::OnXrun, self.get());
  if (graph) {
    jack_set_port_registration_callback(client, &CJackClient::OnPortRegistration, self.get());
    jack_set_port_rename_callback(client, &CJackClient::OnPortRename, self.get());
    jack_set_port_connect_callback(client, &CJackClient::OnPortConnect, self.get());
    jack_set_client_registration_callback(client, &CJackClient::OnClientRegistration, self.get());
  }
  if (jack_activate(client) != 0) {
    if (error != nullptr) *error = "the JACK server refused to activate client \"" + name + "\"";
    return nullptr;  // the destructor closes the client
  }
  return self;
}

CJackClient::CJackClient(jack_client_t* client) : client_(client) {
  const char* actual = jack_get_client_name(client);
  name_ = actual != nullptr ? actual : "";
  sem_init(&deliverWake_, 0, 0);
  deliverer_ = std::thread([this] { DeliverLoop(); });
}

CJackClient::~CJackClient() {
  // The server stops calling the process callback before anything it reads is freed.
  jack_deactivate(client_);
  jack_client_close(client_);
  stopping_ = true;
  sem_post(&deliverWake_);
  deliverer_.join();
  sem_destroy(&deliverWake_);
}

std::vector<std::string> CJackClient::PortNames(bool readable) {
  std::vector<std::string> names;
  if (!Alive()) return names;
  std::lock_guard lock(apiMutex_);
  const char** ports =
      jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, readable ? JackPortIsOutput : JackPortIsInput);
  if (ports == nullptr) return names;
  const std::string own = name_ + ':';
  for (const char** p = ports; *p != nullptr; ++p) {
    if (std::string_view(*p).substr(0, own.size()) != own) names.emplace_back(*p);
  }
  jack_free(static_cast<void*>(ports));
  return names;
}

std::vector<std::string> CJackClient::Aliases(const std::string& portName) {
  std::vector<std::string> aliases;
  if (!Alive()) return aliases;
  std::lock_guard lock(apiMutex_);
  jack_port_t* port = jack_port_by_name(client_, portName.c_str());
  if (port == nullptr) return aliases;
  const int size = jack_port_name_size();
  std::vector<char> a(static_cast<std::size_t>(size)), b(static_cast<std::size_t>(size));
  char* both[2] = {a.data(), b.data()};
  const int count = jack_port_get_aliases(port, both);
  for (int i = 0; i < count && i < 2; ++i) aliases.emplace_back(both[i]);
  return aliases;
}

std::shared_ptr<CJackClient::Port> CJackClient::AddOutput(const std::string& shortName,
                                                          const std::string& peer) {
  return Add(shortName, peer, true, nullptr);
}

std::shared_ptr<CJackClient::Port> CJackClient::AddInput(const std::string& shortName,
                                                         const std::string& peer,
                                                         MidiInputCallback callback) {
  return Add(shortName, peer, false, std::move(callback));
}

std::shared_ptr<CJackClient::Port> CJackClient::Add(const std::string& shortName, const std::string& peer,
                                                    bool output, MidiInputCallback callback) {
  if (!Alive() || portless_) return nullptr;
  auto port = std::make_shared<Port>(&alive_);
  port->output = output;
  port->callback = std::move(callback);
  {
    std::lock_guard lock(apiMutex_);
    port->port = jack_port_register(client_, shortName.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                    output ? JackPortIsOutput : JackPortIsInput, 0);
    if (port->port == nullptr) return nullptr;
  }
  {
    std::lock_guard lock(portsMutex_);
    ports_.push_back(port);
    Publish();
  }
  if (!peer.empty()) {
    int rc;
    {
      std::lock_guard lock(apiMutex_);
      const char* ours = jack_port_name(port->port);
      rc = output ? jack_connect(client_, ours, peer.c_str()) : jack_connect(client_, peer.c_str(), ours);
    }
    if (rc != 0 && rc != EEXIST) {
      RemovePort(port);
      return nullptr;
    }
    // The server takes a new connection into its graph at the start of a cycle. A message written
    // before that goes nowhere: wait, bounded, until the port shows the connection and two cycles
    // have begun with it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto waitFor = [&](const std::function<bool()>& done) {
      while (!done() && Alive() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    waitFor([&] { return jack_port_connected(port->port) > 0; });
    const std::uint64_t epoch = cycles_.Epoch();
    waitFor([&] { return cycles_.Epoch() >= epoch + 4; });
  }
  return port;
}

void CJackClient::RemovePort(const std::shared_ptr<Port>& port) {
  if (!port) return;
  {
    std::lock_guard lock(portsMutex_);  // waits for a delivery to this port that runs now
    auto it = std::find(ports_.begin(), ports_.end(), port);
    if (it == ports_.end()) return;
    ports_.erase(it);
    Publish();
    retired_ += port->out.Counters();
    retired_ += port->in.Counters();
  }
  port->out.Interrupt();
  if (Alive()) {
    std::lock_guard lock(apiMutex_);
    jack_port_unregister(client_, port->port);
  }
}

void CJackClient::Publish() {
  auto next = std::make_unique<Cycle>();
  for (const auto& p : ports_) (p->output ? next->outputs : next->inputs).push_back(p);
  cycles_.Publish(std::move(next));
}

int CJackClient::OnProcess(jack_nframes_t frames, void* self) {
  static_cast<CJackClient*>(self)->Process(frames);
  return 0;
}

void CJackClient::Process(jack_nframes_t frames) {
  const Cycle* cycle = cycles_.Enter();
  bool sendersWait = false;
  for (const auto& p : cycle->outputs) {
    void* buffer = jack_port_get_buffer(p->port, frames);
    if (buffer == nullptr) {
      sendersWait |= p->out.BufferUnavailable();  // the messages wait for the next cycle
      continue;
    }
    jack_midi_clear_buffer(buffer);
    const std::size_t room = jack_midi_max_event_size(buffer);
    p->out.SetCycleBytes(room);
    cycleBytes_.store(room, std::memory_order_relaxed);
    sendersWait |=
        p->out.Drain([buffer](std::size_t length) { return jack_midi_event_reserve(buffer, 0, length); });
  }
  bool arrived = false;
  for (const auto& p : cycle->inputs) {
    void* buffer = jack_port_get_buffer(p->port, frames);
    if (buffer == nullptr) continue;
    // Events the writer of this buffer could not put in (its buffer was full): gone before they
    // reached this process.
    p->in.CountServerLosses(jack_midi_get_lost_event_count(buffer));
    const jack_nframes_t count = jack_midi_get_event_count(buffer);
    for (jack_nframes_t i = 0; i < count; ++i) {
      jack_midi_event_t event{};
      if (jack_midi_event_get(&event, buffer, i) != 0) continue;
      (void)p->in.Push(event.buffer, event.size);
      arrived = true;
    }
  }
  // The senders waiting for room are woken by the delivering thread: waking them here could wait
  // on a lock that a sender of lower priority holds.
  if (sendersWait) sendersWait_.store(true);
  if (arrived || sendersWait) sem_post(&deliverWake_);
  cycles_.Leave();
}

void CJackClient::DeliverLoop() {
  for (;;) {
    while (sem_wait(&deliverWake_) != 0) {
    }
    if (stopping_) return;
    // Before any callback runs: a callback may answer at once, and that send is measured from here.
    deliveredAtNs_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    std::lock_guard lock(portsMutex_);
    if (sendersWait_.exchange(false)) {
      for (const auto& p : ports_) {
        if (p->output) p->out.WakeSenders();
      }
    }
    for (const auto& p : ports_) {
      if (!p->output && p->callback) p->in.Deliver(p->callback);
    }
  }
}

void CJackClient::NoteSend() {
  const std::int64_t delivered = deliveredAtNs_.exchange(0);
  if (delivered == 0) return;
  const std::int64_t ns = std::chrono::steady_clock::now().time_since_epoch().count() - delivered;
  pace_[PaceHistogram::BucketOf(ns > 0 ? static_cast<std::uint64_t>(ns) / 1000 : 0)].fetch_add(
      1, std::memory_order_relaxed);
}

int CJackClient::OnXrun(void* self) {
  static_cast<CJackClient*>(self)->xruns_.fetch_add(1);
  return 0;
}

void CJackClient::OnShutdown(jack_status_t, const char*, void* self) {
  auto* c = static_cast<CJackClient*>(self);
  c->alive_ = false;  // waiting senders give up
  c->Notify();
}

void CJackClient::OnPortRegistration(jack_port_id_t, int, void* self) {
  static_cast<CJackClient*>(self)->Notify();
}
void CJackClient::OnPortRename(jack_port_id_t, const char*, const char*, void* self) {
  static_cast<CJackClient*>(self)->Notify();
}
void CJackClient::OnPortConnect(jack_port_id_t, jack_port_id_t, int, void* self) {
  static_cast<CJackClient*>(self)->Notify();
}
void CJackClient::OnClientRegistration(const char*, int, void* self) {
  static_cast<CJackClient*>(self)->Notify();
}

void CJackClient::Notify() {
  std::lock_guard lock(listenerMutex_);
  if (listener_) listener_();
}

void CJackClient::SetChangeListener(std::function<void()> onChange) {
  std::lock_guard lock(listenerMutex_);
  listener_ = std::move(onChange);
}

MidiLinkCounters CJackClient::Counters() const {
  MidiLinkCounters c;
  {
    std::lock_guard lock(portsMutex_);
    c = retired_;
    for (const auto& p : ports_) {
      c += p->out.Counters();
      c += p->in.Counters();
    }
  }
  c.xruns = xruns_.load();
  for (std::size_t i = 0; i < PaceHistogram::kBuckets; ++i) c.answerToSend.counts[i] = pace_[i].load();
  return c;
}

}  // namespace orva
