// A fake WinMM driver for the WinMM backend's tests: devices that come and go, buffers filled and
// headers marked done on a thread of the driver, as the platform documents it. Each behaviour
// names the documented behaviour it stands for. What a caller does against the documentation (a
// call from inside a callback, a header freed while the driver holds it) is recorded as a
// violation for the test to check.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/winmm/winmm_api.h"
#include "protocol/clock.h"

namespace orva::test {

class CFakeWinMm : public IWinMm {
 public:
  using Receiver = std::function<void(const std::vector<std::uint8_t>&)>;

  explicit CFakeWinMm(CClock clock);
  ~CFakeWinMm() override;

  // A device with an input (what the host receives) and an output port, at the end of both lists;
  // receive takes what the host sends to it. Returns the device's number for the calls below.
  int AddDevice(const std::string& inName, const std::string& outName, Receiver receive = {});
  // Unplugged devices leave the lists, and the ids of the devices after them move down by one;
  // plugged back, a device comes at the end of the lists.
  void Unplug(int device);
  void Plug(int device);
  // The device sends message to the host; the driver's thread puts it into the host's buffers.
  // Bytes that begin with a data byte go on with a System Exclusive message sent before.
  void DeviceSend(int device, std::vector<std::uint8_t> message);
  // While stalled, the driver takes output headers but marks none done until a reset.
  void StallOutput(bool stalled);

  std::vector<std::string> Violations() const;
  // Messages from a device that found no buffer queued, or an input not started.
  int LostInput() const;
  // The most output headers the driver held at once.
  int MostOutputInFlight() const;
  // Output headers handed over in all.
  int LongMessages() const;
  // Open handles now.
  int OpenHandles() const;
  // Input callbacks (MIM_*) run so far, by any thread.
  int InputCallbacks() const;

  UINT InGetNumDevs() override;
  MMRESULT InGetDevCapsW(UINT_PTR id, MIDIINCAPSW* caps, UINT size) override;
  MMRESULT InOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) override;
  MMRESULT InClose(HMIDIIN handle) override;
  MMRESULT InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) override;
  MMRESULT InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) override;
  MMRESULT InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT size) override;
  MMRESULT InStart(HMIDIIN handle) override;
  MMRESULT InStop(HMIDIIN handle) override;
  MMRESULT InReset(HMIDIIN handle) override;
  UINT OutGetNumDevs() override;
  MMRESULT OutGetDevCapsW(UINT_PTR id, MIDIOUTCAPSW* caps, UINT size) override;
  MMRESULT OutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) override;
  MMRESULT OutClose(HMIDIOUT handle) override;
  MMRESULT OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) override;
  MMRESULT OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) override;
  MMRESULT OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT size) override;
  MMRESULT OutReset(HMIDIOUT handle) override;

 private:
  struct Device;
  struct InHandle;
  struct OutHandle;
  struct Callback {
    DWORD_PTR proc = 0;
    DWORD_PTR instance = 0;
    void* handle = nullptr;
    UINT message = 0;
    DWORD_PTR p1 = 0;
  };

  // Every entry point: a call from inside a callback is a violation.
  void Enter(const char* function);
  void Violation(const std::string& what);
  Device* PresentLocked(UINT id);
  InHandle* FindIn(HMIDIIN handle);
  OutHandle* FindOut(HMIDIOUT handle);
  void Run(const std::vector<Callback>& callbacks);
  void Post(std::function<void()> work);
  void DriverMain();
  // Under mutex_: fills the input's queued buffers with message; the callbacks to run.
  void FillLocked(InHandle& in, const std::vector<std::uint8_t>& message, std::vector<Callback>& out);
  void CompleteLocked(OutHandle& out, MIDIHDR* header, std::vector<Callback>& callbacks,
                      std::vector<std::pair<Receiver, std::vector<std::uint8_t>>>& deliveries);

  CClock clock_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Device>> devices_;  // in the order of the lists
  std::vector<std::unique_ptr<InHandle>> ins_;
  std::vector<std::unique_ptr<OutHandle>> outs_;
  std::vector<std::string> violations_;
  int lostInput_ = 0;
  int mostOutInFlight_ = 0;
  int longMessages_ = 0;
  int inputCallbacks_ = 0;
  bool stalled_ = false;

  std::condition_variable workCv_;
  std::deque<std::function<void()>> work_;
  bool stop_ = false;
  std::thread driver_;
};

}  // namespace orva::test
