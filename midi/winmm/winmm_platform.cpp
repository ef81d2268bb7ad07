// The system's WinMM behind the backend's table of functions.
#include "midi/winmm/winmm_api.h"

namespace orva {
namespace {

// Forwards each call of the backend's function table straight to the matching midiIn or midiOut
// function, with arguments and result codes unchanged, so callers see the driver's own errors. It
// holds no state: handles, headers and the order of calls are the caller's to keep, and one shared
// instance serves every port.
class CSystemWinMm : public IWinMm {
 public:
  UINT InGetNumDevs() override { return midiInGetNumDevs(); }
  MMRESULT InGetDevCapsW(UINT_PTR id, MIDIINCAPSW* caps, UINT size) override {
    return midiInGetDevCapsW(id, caps, size);
  }
  MMRESULT InOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) override {
    return midiInOpen(handle, id, callback, instance, flags);
  }
  MMRESULT InClose(HMIDIIN handle) override { return midiInClose(handle); }
  // The driver works on this very header, so it must stay at the same address until
  // InUnprepareHeader succeeds.
  MMRESULT InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) override {
    return midiInPrepareHeader(handle, header, size);
  }
  MMRESULT InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) override {
    return midiInUnprepareHeader(handle, header, size);
  }
  MMRESULT InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT size) override {
    return midiInAddBuffer(handle, header, size);
  }
  MMRESULT InStart(HMIDIIN handle) override { return midiInStart(handle); }
  MMRESULT InStop(HMIDIIN handle) override { return midiInStop(handle); }
  // Pending buffers come back through the callback given to InOpen, whose instance must still be
  // alive here.
  MMRESULT InReset(HMIDIIN handle) override { return midiInReset(handle); }

  UINT OutGetNumDevs() override { return midiOutGetNumDevs(); }
  MMRESULT OutGetDevCapsW(UINT_PTR id, MIDIOUTCAPSW* caps, UINT size) override {
    return midiOutGetDevCapsW(id, caps, size);
  }
  MMRESULT OutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) override {
    return midiOutOpen(handle, id, callback, instance, flags);
  }
  MMRESULT OutClose(HMIDIOUT handle) override { return midiOutClose(handle); }
  MMRESULT OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) override {
    return midiOutPrepareHeader(handle, header, size);
  }
  MMRESULT OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) override {
    return midiOutUnprepareHeader(handle, header, size);
  }
  // Success may only mean the message was accepted: header and data stay in use until MOM_DONE.
  MMRESULT OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT size) override {
    return midiOutLongMsg(handle, header, size);
  }
  MMRESULT OutReset(HMIDIOUT handle) override { return midiOutReset(handle); }
};

}  // namespace

std::shared_ptr<IWinMm> SystemWinMm() {
  // Built on the first call, once even if threads race; each caller's copy shares ownership of it.
  static const auto kApi = std::make_shared<CSystemWinMm>();
  return kApi;
}

}  // namespace orva
