/*
 * Simulates the WinMM input and output calls in memory, with one driver thread that plays the
 * hardware. Entry points check their arguments and change handles and header flags under mutex_,
 * while device input and output completions are posted as jobs that DriverMain runs in order. Code
 * under the lock only collects Callback records and deliveries; they are run after the lock is
 * released, because callbacks and receivers may enter this class again. Open, close and reset run
 * their callbacks on the calling thread, the posted jobs on the driver's. A header belongs to the
 * driver from the call that queues it until MHDR_INQUEUE is cleared, by a fill, a completion or a
 * reset.
 */
#include "tests/midi/winmm/fake_winmm.h"

#include <algorithm>

namespace orva::test {
namespace {

using InProc = void(CALLBACK*)(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);
using OutProc = void(CALLBACK*)(HMIDIOUT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);

// Per thread, so that a call made by one thread while another is inside a callback does not count
// as a violation.
thread_local bool g_tInCallback = false;

// The capabilities' name: at most MAXPNAMELEN - 1 characters and a terminating NUL; a longer
// device name is cut there.
void CopyName(const std::string& name, WCHAR* out) {
  // Each byte is widened by itself, with no UTF-8 decoding. The step through unsigned char keeps
  // 0xE9 at 0x00E9 where a signed char would give 0xFFE9.
  std::size_t i = 0;
  for (; i < name.size() && i + 1 < static_cast<std::size_t>(MAXPNAMELEN); ++i)
    out[i] = static_cast<WCHAR>(static_cast<unsigned char>(name[i]));
  out[i] = 0;
}

}  // namespace

// Shared between devices_ and the open handles. An unplugged device stays in devices_ with present
// false, so a handle opened on it stays usable for reset and close.
struct CFakeWinMm::Device {
  // Fixed by AddDevice and used by the tests; the id of the WinMM calls is a position among the
  // present devices and changes as they come and go.
  int number = 0;
  std::string inName, outName;
  Receiver receive;
  bool present = true;
};

// The address of this object, cast to HMIDIIN, is the handle the caller gets.
struct CFakeWinMm::InHandle {
  std::shared_ptr<Device> device;
  DWORD_PTR proc = 0, instance = 0;
  bool started = false;
  // Headers owned by the caller, filled from the front. A header is in here just as long as its
  // MHDR_INQUEUE is set.
  std::deque<MIDIHDR*> queue;
};

struct CFakeWinMm::OutHandle {
  std::shared_ptr<Device> device;
  DWORD_PTR proc = 0, instance = 0;
  // Headers taken by OutLongMsg and not yet returned through MOM_DONE.
  std::deque<MIDIHDR*> pending;
};

CFakeWinMm::CFakeWinMm(CClock clock) : clock_(std::move(clock)) {
  // Join runs here, on the constructing thread, before the driver thread exists; its result lives
  // in the thread's function object.
  driver_ = std::thread([this, participant = clock_.Join()] { DriverMain(); });
}

CFakeWinMm::~CFakeWinMm() {
  {
    // stop_ changes under the mutex so that the driver cannot miss it between testing its
    // condition and going to sleep. The join comes after the lock is released, since the driver
    // needs the mutex to wake. Jobs still waiting are discarded.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  workCv_.notify_all();
  driver_.join();
}

int CFakeWinMm::AddDevice(const std::string& inName, const std::string& outName, Receiver receive) {
  std::lock_guard lock(mutex_);
  auto d = std::make_shared<Device>();
  // Stays unique because entries are never removed for good: Plug erases one only to append it
  // again.
  d->number = static_cast<int>(devices_.size());
  d->inName = inName;
  d->outName = outName;
  d->receive = std::move(receive);
  devices_.push_back(d);
  return d->number;
}

// Only the flag changes. Open handles and their queued headers stay, and output still pending is
// completed later without reaching the receiver.
void CFakeWinMm::Unplug(int device) {
  std::lock_guard lock(mutex_);
  for (auto& d : devices_)
    if (d->number == device) d->present = false;
}

// With devices 0, 1 and 2, unplugging 0 gives devices 1 and 2 the ids 0 and 1; plugging it back
// gives device 0 the id 2.
void CFakeWinMm::Plug(int device) {
  std::lock_guard lock(mutex_);
  auto it =
      std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d->number == device; });
  if (it == devices_.end()) return;
  // Keeps the device alive through the erase, which invalidates the iterator.
  auto d = *it;
  devices_.erase(it);
  d->present = true;
  devices_.push_back(d);
}

void CFakeWinMm::DeviceSend(int device, std::vector<std::uint8_t> message) {
  // The input is looked up when the job runs, not when it is posted, so an input opened or started
  // in between still gets the message.
  Post([this, device, message = std::move(message)] {
    std::vector<Callback> callbacks;
    {
      std::lock_guard lock(mutex_);
      // Stays null if the device is unplugged or has no open input. At most one handle can match,
      // as InOpen refuses a second one on the same device.
      InHandle* in = nullptr;
      for (auto& h : ins_)
        if (h->device->number == device && h->device->present) in = h.get();
      // Input that arrives while no input is open or started is discarded (midiInStart: "input is
      // not recorded until" it is called; midiInStop ends recording).
      if (in == nullptr || !in->started) {
        ++lostInput_;
        return;
      }
      // Bytes that begin with a data byte continue a System Exclusive message begun before.
      if (!message.empty() && message.front() >= 0x80 && message.front() != 0xF0) {
        // MIM_DATA: a short message packed into dwParam1, its first byte in the low-order byte.
        DWORD packed = 0;
        // 90 40 7F becomes 0x007F4090. A short message takes no buffer from the queue.
        for (std::size_t i = 0; i < message.size() && i < 3; ++i)
          packed |= static_cast<DWORD>(message[i]) << (8 * i);
        callbacks.push_back({in->proc, in->instance, in, MIM_DATA, packed});
      } else {
        // An empty message also comes here and gives neither a callback nor a loss.
        FillLocked(*in, message, callbacks);
      }
    }
    Run(callbacks);
  });
}

void CFakeWinMm::StallOutput(bool stalled) {
  {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
    // Starting a stall only sets the flag: a header whose completion job is already posted still
    // comes back.
    if (stalled) return;
  }
  // Ending the stall returns what has piled up, handle by handle and oldest first. Each
  // CompleteLocked removes the front header, which ends the inner loop.
  Post([this] {
    std::vector<Callback> cbs;
    std::vector<std::pair<Receiver, std::vector<std::uint8_t>>> del;
    {
      std::lock_guard lock(mutex_);
      for (auto& out : outs_)
        while (!out->pending.empty()) CompleteLocked(*out, out->pending.front(), cbs, del);
    }
    // The receiver gets the bytes before the host hears MOM_DONE. It runs unlocked, so it may
    // answer with DeviceSend, which takes mutex_.
    for (auto& [receive, bytes] : del)
      if (receive) receive(bytes);
    Run(cbs);
  });
}

std::vector<std::string> CFakeWinMm::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}
int CFakeWinMm::LostInput() const {
  std::lock_guard lock(mutex_);
  return lostInput_;
}
int CFakeWinMm::MostOutputInFlight() const {
  std::lock_guard lock(mutex_);
  return mostOutInFlight_;
}
int CFakeWinMm::LongMessages() const {
  std::lock_guard lock(mutex_);
  return longMessages_;
}
int CFakeWinMm::OpenHandles() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(ins_.size() + outs_.size());
}
int CFakeWinMm::InputCallbacks() const {
  std::lock_guard lock(mutex_);
  return inputCallbacks_;
}

// "Applications should not call any multimedia functions from inside the callback function, as
// doing so can cause a deadlock" (MidiInProc, MidiOutProc).
void CFakeWinMm::Enter(const char* function) {
  // Violation locks mutex_, so an entry point calls Enter before taking the lock itself. The
  // offending call is recorded and then goes on as usual.
  if (g_tInCallback) Violation(std::string(function) + " called inside a callback");
}

// For callers that do not hold mutex_; code under the lock appends to violations_ directly, since
// locking twice would deadlock.
void CFakeWinMm::Violation(const std::string& what) {
  std::lock_guard lock(mutex_);
  violations_.push_back(what);
}

// Turns a WinMM id into a device by counting only those present: if the first of three is
// unplugged, id 0 is the second, id 1 the third and id 2 gives null. Inputs and outputs share this
// numbering. The caller holds mutex_.
CFakeWinMm::Device* CFakeWinMm::PresentLocked(UINT id) {
  UINT n = 0;
  for (auto& d : devices_) {
    if (!d->present) continue;
    if (n++ == id) return d.get();
  }
  return nullptr;
}

// Compares the handle's value without dereferencing it, so a null or closed handle simply finds
// nothing. The caller holds mutex_.
CFakeWinMm::InHandle* CFakeWinMm::FindIn(HMIDIIN handle) {
  for (auto& h : ins_)
    if (reinterpret_cast<HMIDIIN>(h.get()) == handle) return h.get();
  return nullptr;
}

CFakeWinMm::OutHandle* CFakeWinMm::FindOut(HMIDIOUT handle) {
  for (auto& h : outs_)
    if (reinterpret_cast<HMIDIOUT>(h.get()) == handle) return h.get();
  return nullptr;
}

// Must be called without mutex_: it locks the mutex itself to count, and a callback that calls an
// entry point would otherwise deadlock instead of being recorded. The callbacks run in order on
// the current thread.
void CFakeWinMm::Run(const std::vector<Callback>& callbacks) {
  for (const Callback& c : callbacks) {
    g_tInCallback = true;
    // The input messages used here (MIM_OPEN, MIM_CLOSE, MIM_DATA, MIM_LONGDATA) have values below
    // MOM_OPEN, so the message alone tells which callback type and handle type apply.
    if (c.message >= MOM_OPEN && c.message <= MOM_DONE)
      reinterpret_cast<OutProc>(c.proc)(static_cast<HMIDIOUT>(c.handle), c.message, c.instance, c.p1, 0);
    else
      reinterpret_cast<InProc>(c.proc)(static_cast<HMIDIIN>(c.handle), c.message, c.instance, c.p1, 0);
    g_tInCallback = false;
    // Counted after the callback has returned, so a test that sees the count rise knows the
    // callback's work is done.
    if (c.message < MOM_OPEN) {
      std::lock_guard lock(mutex_);
      ++inputCallbacks_;
    }
  }
}

// Hands work to the driver thread, which runs jobs one at a time in posting order; that keeps
// device input and output completions in sequence. The caller must not hold mutex_.
void CFakeWinMm::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  workCv_.notify_all();
}

void CFakeWinMm::DriverMain() {
  std::unique_lock lock(mutex_);
  for (;;) {
    clock_.Wait(lock, workCv_, [&] { return !work_.empty() || stop_; });
    // Checked before the queue, so a stop wins over jobs still waiting.
    if (stop_) return;
    auto work = std::move(work_.front());
    work_.pop_front();
    // Jobs lock mutex_ themselves and run callbacks, so the lock is dropped around them and taken
    // back for the next wait.
    lock.unlock();
    work();
    lock.lock();
  }
}

// MIM_LONGDATA: "the device driver ... fills the buffer", sets dwBytesRecorded, sets MHDR_DONE,
// clears MHDR_INQUEUE and returns it with the header as dwParam1. A System Exclusive message
// longer than the buffer continues in the next buffer. With no buffer queued the data is lost.
void CFakeWinMm::FillLocked(InHandle& in, const std::vector<std::uint8_t>& message,
                            std::vector<Callback>& out) {
  // Ten bytes with two 4-byte buffers queued fill both; the last 2 bytes find no buffer and add
  // one to lostInput_, while the first 8 are still delivered.
  std::size_t at = 0;
  while (at < message.size()) {
    if (in.queue.empty()) {
      ++lostInput_;
      return;
    }
    MIDIHDR* h = in.queue.front();
    in.queue.pop_front();
    const std::size_t n = std::min<std::size_t>(h->dwBufferLength, message.size() - at);
    std::copy_n(message.data() + at, n, reinterpret_cast<std::uint8_t*>(h->lpData));
    h->dwBytesRecorded = static_cast<DWORD>(n);
    // The other flags stay, so the header is still prepared and can be queued again without
    // another prepare call.
    h->dwFlags = (h->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    at += n;
    out.push_back({in.proc, in.instance, &in, MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(h)});
  }
}

// The driver has sent the buffer: MHDR_DONE set, MHDR_INQUEUE cleared, MOM_DONE to the callback.
void CFakeWinMm::CompleteLocked(OutHandle& out, MIDIHDR* header, std::vector<Callback>& callbacks,
                                std::vector<std::pair<Receiver, std::vector<std::uint8_t>>>& deliveries) {
  // Searched by address because the header may have left the queue between the posting of the job
  // and its run.
  auto it = std::find(out.pending.begin(), out.pending.end(), header);
  if (it == out.pending.end()) return;  // a reset returned it already
  out.pending.erase(it);
  const auto* data = reinterpret_cast<const std::uint8_t*>(header->lpData);
  // An unplugged device receives nothing, yet its header is still returned so that the host can
  // release it. The bytes are copied because the receiver runs later, outside the lock.
  if (out.device->present)
    deliveries.emplace_back(out.device->receive,
                            std::vector<std::uint8_t>(data, data + header->dwBufferLength));
  header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
  callbacks.push_back({out.proc, out.instance, &out, MOM_DONE, reinterpret_cast<DWORD_PTR>(header)});
}

UINT CFakeWinMm::InGetNumDevs() {
  Enter("midiInGetNumDevs");
  std::lock_guard lock(mutex_);
  return static_cast<UINT>(
      std::count_if(devices_.begin(), devices_.end(), [](auto& d) { return d->present; }));
}

MMRESULT CFakeWinMm::InGetDevCapsW(UINT_PTR id, MIDIINCAPSW* caps, UINT size) {
  Enter("midiInGetDevCaps");
  if (size < sizeof *caps) return MMSYSERR_INVALPARAM;
  std::lock_guard lock(mutex_);
  Device* d = PresentLocked(static_cast<UINT>(id));
  if (d == nullptr) return MMSYSERR_BADDEVICEID;
  *caps = MIDIINCAPSW{};
  CopyName(d->inName, caps->szPname);
  return MMSYSERR_NOERROR;
}

// midiInOpen: an id of no device is MMSYSERR_BADDEVICEID; a device in use is MMSYSERR_ALLOCATED;
// the callback receives MIM_OPEN.
MMRESULT CFakeWinMm::InOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  Enter("midiInOpen");
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mutex_);
    Device* d = PresentLocked(id);
    if (d == nullptr) return MMSYSERR_BADDEVICEID;
    // Run calls proc as a function, so no other callback kind is accepted. This is checked after
    // the id: a bad id with bad flags gives MMSYSERR_BADDEVICEID.
    if (flags != CALLBACK_FUNCTION) return MMSYSERR_INVALPARAM;
    // Looks at inputs only; the output of the same device may be open at the same time.
    for (auto& h : ins_)
      if (h->device.get() == d) return MMSYSERR_ALLOCATED;
    auto in = std::make_unique<InHandle>();
    // PresentLocked returns a plain pointer; the handle needs the shared owner from devices_.
    for (auto& sp : devices_)
      if (sp.get() == d) in->device = sp;
    in->proc = callback;
    in->instance = instance;
    *handle = reinterpret_cast<HMIDIIN>(in.get());
    callbacks.push_back({callback, instance, in.get(), MIM_OPEN, 0});
    // Moving the unique_ptr leaves the object where it is, so the handle value and the address in
    // the callback record stay right.
    ins_.push_back(std::move(in));
  }
  // MIM_OPEN runs on the caller's thread, after the handle has been stored and before the call
  // returns.
  Run(callbacks);
  return MMSYSERR_NOERROR;
}

// midiInClose: "If there are input buffers that have been sent ... and haven't been returned to
// the application, the close operation will fail" with MIDIERR_STILLPLAYING; else MIM_CLOSE.
MMRESULT CFakeWinMm::InClose(HMIDIIN handle) {
  Enter("midiInClose");
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mutex_);
    InHandle* in = FindIn(handle);
    if (in == nullptr) return MMSYSERR_INVALHANDLE;
    // The handle stays open after this failure; InReset empties the queue, and the close can then
    // be repeated.
    if (!in->queue.empty()) {
      violations_.push_back("midiInClose with buffers still queued");
      return MIDIERR_STILLPLAYING;
    }
    // The handle stays in ins_ while MIM_CLOSE runs and is destroyed only afterwards, so the
    // callback still gets a live handle.
    callbacks.push_back({in->proc, in->instance, in, MIM_CLOSE, 0});
  }
  Run(callbacks);
  // Searched anew, since other opens and closes may have shifted ins_ while the lock was released.
  std::lock_guard lock(mutex_);
  ins_.erase(std::find_if(ins_.begin(), ins_.end(),
                          [&](auto& h) { return reinterpret_cast<HMIDIIN>(h.get()) == handle; }));
  return MMSYSERR_NOERROR;
}

// midiInPrepareHeader sets MHDR_PREPARED.
MMRESULT CFakeWinMm::InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
  Enter("midiInPrepareHeader");
  std::lock_guard lock(mutex_);
  if (FindIn(handle) == nullptr) return MMSYSERR_INVALHANDLE;
  if (size < sizeof *header || header->lpData == nullptr) return MMSYSERR_INVALPARAM;
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

// midiInUnprepareHeader: a buffer still queued gives MIDIERR_STILLPLAYING.
MMRESULT CFakeWinMm::InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT) {
  Enter("midiInUnprepareHeader");
  std::lock_guard lock(mutex_);
  if (FindIn(handle) == nullptr) return MMSYSERR_INVALHANDLE;
  // Goes by the header's flag, not by a search of the queue. The header stays prepared when the
  // call is refused.
  if ((header->dwFlags & MHDR_INQUEUE) != 0) {
    violations_.push_back("midiInUnprepareHeader on a buffer the driver holds");
    return MIDIERR_STILLPLAYING;
  }
  header->dwFlags &= ~MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

// midiInAddBuffer: "The buffer must be prepared by using the midiInPrepareHeader function before
// it is passed" (else MIDIERR_UNPREPARED); MHDR_INQUEUE is set and MHDR_DONE cleared.
MMRESULT CFakeWinMm::InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT) {
  Enter("midiInAddBuffer");
  std::lock_guard lock(mutex_);
  InHandle* in = FindIn(handle);
  if (in == nullptr) return MMSYSERR_INVALHANDLE;
  if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
  // Without this test the same header would stand in the queue twice and be filled a second time
  // while the host reads it.
  if ((header->dwFlags & MHDR_INQUEUE) != 0) {
    violations_.push_back("midiInAddBuffer of a buffer already queued");
    return MIDIERR_STILLPLAYING;
  }
  // A header coming back for reuse goes from prepared and done to prepared and queued; in flag
  // values, 3 becomes 6.
  header->dwFlags = (header->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
  header->dwBytesRecorded = 0;
  in->queue.push_back(header);
  return MMSYSERR_NOERROR;
}

MMRESULT CFakeWinMm::InStart(HMIDIIN handle) {
  Enter("midiInStart");
  std::lock_guard lock(mutex_);
  InHandle* in = FindIn(handle);
  if (in == nullptr) return MMSYSERR_INVALHANDLE;
  // Needs no queued buffer: short messages arrive without one, while System Exclusive data is lost
  // until one is added.
  in->started = true;
  return MMSYSERR_NOERROR;
}

MMRESULT CFakeWinMm::InStop(HMIDIIN handle) {
  Enter("midiInStop");
  std::lock_guard lock(mutex_);
  InHandle* in = FindIn(handle);
  if (in == nullptr) return MMSYSERR_INVALHANDLE;
  // Buffers stay queued, unlike with InReset, so InClose after a stop alone still fails if there
  // are any.
  in->started = false;
  return MMSYSERR_NOERROR;
}

// midiInReset: "stops input ... and marks all pending input buffers as done": each comes back
// through MIM_LONGDATA with dwBytesRecorded 0, before the call returns.
MMRESULT CFakeWinMm::InReset(HMIDIIN handle) {
  Enter("midiInReset");
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mutex_);
    InHandle* in = FindIn(handle);
    if (in == nullptr) return MMSYSERR_INVALHANDLE;
    in->started = false;
    // The flags are changed before any callback runs, so a header seen in MIM_LONGDATA is already
    // free to be unprepared. A recorded length of 0 tells the host that it holds no input.
    for (MIDIHDR* h : in->queue) {
      h->dwBytesRecorded = 0;
      h->dwFlags = (h->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
      callbacks.push_back({in->proc, in->instance, in, MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(h)});
    }
    in->queue.clear();
  }
  Run(callbacks);
  return MMSYSERR_NOERROR;
}

// Gives the same count as InGetNumDevs, because every device has both an input and an output.
UINT CFakeWinMm::OutGetNumDevs() {
  Enter("midiOutGetNumDevs");
  std::lock_guard lock(mutex_);
  return static_cast<UINT>(
      std::count_if(devices_.begin(), devices_.end(), [](auto& d) { return d->present; }));
}

MMRESULT CFakeWinMm::OutGetDevCapsW(UINT_PTR id, MIDIOUTCAPSW* caps, UINT size) {
  Enter("midiOutGetDevCaps");
  if (size < sizeof *caps) return MMSYSERR_INVALPARAM;
  std::lock_guard lock(mutex_);
  Device* d = PresentLocked(static_cast<UINT>(id));
  if (d == nullptr) return MMSYSERR_BADDEVICEID;
  *caps = MIDIOUTCAPSW{};
  CopyName(d->outName, caps->szPname);
  return MMSYSERR_NOERROR;
}

// Works as InOpen does, with MOM_OPEN and the output list; an open input on the same device does
// not block it.
MMRESULT CFakeWinMm::OutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  Enter("midiOutOpen");
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mutex_);
    Device* d = PresentLocked(id);
    if (d == nullptr) return MMSYSERR_BADDEVICEID;
    if (flags != CALLBACK_FUNCTION) return MMSYSERR_INVALPARAM;
    for (auto& h : outs_)
      if (h->device.get() == d) return MMSYSERR_ALLOCATED;
    auto out = std::make_unique<OutHandle>();
    for (auto& sp : devices_)
      if (sp.get() == d) out->device = sp;
    out->proc = callback;
    out->instance = instance;
    *handle = reinterpret_cast<HMIDIOUT>(out.get());
    callbacks.push_back({callback, instance, out.get(), MOM_OPEN, 0});
    outs_.push_back(std::move(out));
  }
  Run(callbacks);
  return MMSYSERR_NOERROR;
}

// midiOutClose: headers still queued make it fail with MIDIERR_STILLPLAYING; else MOM_CLOSE.
MMRESULT CFakeWinMm::OutClose(HMIDIOUT handle) {
  Enter("midiOutClose");
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mutex_);
    OutHandle* out = FindOut(handle);
    if (out == nullptr) return MMSYSERR_INVALHANDLE;
    // Pending headers leave through completion by the driver or through OutReset; until then the
    // handle stays open.
    if (!out->pending.empty()) {
      violations_.push_back("midiOutClose with buffers still queued");
      return MIDIERR_STILLPLAYING;
    }
    // As in InClose, the handle outlives its own close callback and is erased after it.
    callbacks.push_back({out->proc, out->instance, out, MOM_CLOSE, 0});
  }
  Run(callbacks);
  std::lock_guard lock(mutex_);
  outs_.erase(std::find_if(outs_.begin(), outs_.end(),
                           [&](auto& h) { return reinterpret_cast<HMIDIOUT>(h.get()) == handle; }));
  return MMSYSERR_NOERROR;
}

MMRESULT CFakeWinMm::OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
  Enter("midiOutPrepareHeader");
  std::lock_guard lock(mutex_);
  if (FindOut(handle) == nullptr) return MMSYSERR_INVALHANDLE;
  // The data pointer must be set before the header is prepared; later calls do not test it again.
  if (size < sizeof *header || header->lpData == nullptr) return MMSYSERR_INVALPARAM;
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

// midiOutUnprepareHeader: a buffer the driver still holds gives MIDIERR_STILLPLAYING.
MMRESULT CFakeWinMm::OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT) {
  Enter("midiOutUnprepareHeader");
  std::lock_guard lock(mutex_);
  if (FindOut(handle) == nullptr) return MMSYSERR_INVALHANDLE;
  // A host must therefore wait for MOM_DONE, or reset the output, before it unprepares and frees a
  // header.
  if ((header->dwFlags & MHDR_INQUEUE) != 0) {
    violations_.push_back("midiOutUnprepareHeader on a buffer the driver holds");
    return MIDIERR_STILLPLAYING;
  }
  header->dwFlags &= ~MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

// midiOutLongMsg: an unprepared header gives MIDIERR_UNPREPARED. The call returns at once; the
// driver sends the data later, sets MHDR_DONE and sends MOM_DONE. With the device gone the driver
// is not there: MMSYSERR_NODRIVER.
MMRESULT CFakeWinMm::OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT) {
  Enter("midiOutLongMsg");
  OutHandle* out = nullptr;
  {
    std::lock_guard lock(mutex_);
    out = FindOut(handle);
    if (out == nullptr) return MMSYSERR_INVALHANDLE;
    if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
    // Tested only when the header is handed over. If the device goes away afterwards, the header
    // still comes back through MOM_DONE.
    if (!out->device->present) return MMSYSERR_NODRIVER;
    // Marked and queued before the job is posted, because the driver thread may complete it before
    // this call returns.
    header->dwFlags = (header->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
    out->pending.push_back(header);
    ++longMessages_;
    // The peak is taken per handle: two outputs with 3 headers each give 3, not 6.
    mostOutInFlight_ = std::max(mostOutInFlight_, static_cast<int>(out->pending.size()));
    // No job is posted during a stall; the header waits in pending for OutReset or the end of the
    // stall.
    if (stalled_) return MMSYSERR_NOERROR;
  }
  // Captures the handle value instead of out, which OutClose may have destroyed by the time the
  // job runs. FindOut then gives null and the job does nothing.
  Post([this, handle, header] {
    std::vector<Callback> callbacks;
    std::vector<std::pair<Receiver, std::vector<std::uint8_t>>> deliveries;
    {
      std::lock_guard lock(mutex_);
      OutHandle* o = FindOut(handle);
      if (o != nullptr) CompleteLocked(*o, header, callbacks, deliveries);
    }
    for (auto& [receive, bytes] : deliveries)
      if (receive) receive(bytes);
    Run(callbacks);
  });
  return MMSYSERR_NOERROR;
}

// midiOutReset: every pending buffer is marked done and returned through MOM_DONE, before the
// call returns.
MMRESULT CFakeWinMm::OutReset(HMIDIOUT handle) {
  Enter("midiOutReset");
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mutex_);
    OutHandle* out = FindOut(handle);
    if (out == nullptr) return MMSYSERR_INVALHANDLE;
    // Returned without delivery, so the device never receives these bytes. A completion job still
    // waiting for one of them no longer finds it in pending, which keeps MOM_DONE from being sent
    // twice.
    for (MIDIHDR* h : out->pending) {
      h->dwFlags = (h->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
      callbacks.push_back({out->proc, out->instance, out, MOM_DONE, reinterpret_cast<DWORD_PTR>(h)});
    }
    out->pending.clear();
  }
  Run(callbacks);
  return MMSYSERR_NOERROR;
}

}  // namespace orva::test
