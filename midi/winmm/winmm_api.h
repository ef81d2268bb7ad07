// The WinMM calls the WinMM backend makes, as a table of functions: the system's own on Windows,
// or a test's fake driver that answers as the platform documents.
#pragma once

#ifdef _WIN32
#include <windows.h>
// windows.h first: mmsystem.h needs its types.
#include <mmsystem.h>
#else
#include "midi/winmm/mmsystem_stand_in.h"
#endif

#include <memory>

namespace orva {

// The functions of the same names without the prefix ("InOpen" is midiInOpen), with their
// parameters and results. Callbacks are CALLBACK_FUNCTION procedures:
//   void CALLBACK MidiInProc(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2)
class IWinMm {
 public:
  virtual ~IWinMm() = default;
  virtual UINT InGetNumDevs() = 0;
  virtual MMRESULT InGetDevCapsW(UINT_PTR id, MIDIINCAPSW* caps, UINT size) = 0;
  virtual MMRESULT InOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) = 0;
  virtual MMRESULT InClose(HMIDIIN handle) = 0;
  virtual MMRESULT InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) = 0;
  virtual MMRESULT InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) = 0;
  virtual MMRESULT InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT size) = 0;
  virtual MMRESULT InStart(HMIDIIN handle) = 0;
  virtual MMRESULT InStop(HMIDIIN handle) = 0;
  virtual MMRESULT InReset(HMIDIIN handle) = 0;

  virtual UINT OutGetNumDevs() = 0;
  virtual MMRESULT OutGetDevCapsW(UINT_PTR id, MIDIOUTCAPSW* caps, UINT size) = 0;
  virtual MMRESULT OutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance,
                           DWORD flags) = 0;
  virtual MMRESULT OutClose(HMIDIOUT handle) = 0;
  virtual MMRESULT OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) = 0;
  virtual MMRESULT OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) = 0;
  virtual MMRESULT OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT size) = 0;
  virtual MMRESULT OutReset(HMIDIOUT handle) = 0;
};

#ifdef _WIN32
// The system's WinMM (winmm.dll).
std::shared_ptr<IWinMm> SystemWinMm();
#endif

}  // namespace orva
