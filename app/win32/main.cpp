// orva-t9-updater.exe: the window on Windows, talking to the device through WinMM.
//
//   orva-t9-updater.exe [--no-verify] [--trace FILE]
#include "app/win32/window_main.h"
// After windows.h (window_main.h).
#include <shellapi.h>

#include <string>
#include <vector>

#include "midi/midi_trace.h"

namespace orva {
namespace {

std::string Narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), n, nullptr, nullptr);
  return narrow;
}

constexpr const wchar_t* kUsage = L"Usage: orva-t9-updater.exe [--no-verify] [--trace FILE]";

// The application: claims an instance slot, runs the window modally, and ends when it closes.
int InitInstance() {
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(wargv[i]));
  LocalFree(wargv);
  bool verify = true;  // the read-back; --no-verify turns it off (--verify, the default, is accepted)
  std::string tracePath;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--verify" || args[i] == "--no-verify") {
      verify = args[i] == "--verify";
    } else if (args[i] == "--trace" && i + 1 < args.size()) {
      tracePath = args[++i];
    } else {
      MessageBoxW(nullptr, kUsage, L"orva-t9-updater", MB_OK | MB_ICONERROR);
      return 2;
    }
  }
  InitWindowControls();
  auto slot = ClaimSlotOrRefuse();
  if (!slot) return 1;
  // Opened by the window's search for the device, off the window's thread.
  std::shared_ptr<IMidiSystem> system =
      CreateMidiSystem("t9upd-" + std::to_string(GetCurrentProcessId()), MidiSystemOpen::kOnFirstUse);
  if (!tracePath.empty()) {
    std::string error;
    auto trace = CMidiTrace::Open(tracePath, &error);
    if (!trace) {
      const std::wstring text(error.begin(), error.end());
      MessageBoxW(nullptr, text.c_str(), L"orva-t9-updater", MB_OK | MB_ICONERROR);
      return 1;
    }
    system = TraceMidiSystem(system, trace);
  }
  CWin32UpdaterDialog dialog(system, slot->Number());
  dialog.Controller().SetVerify(verify);
  CloseOnConsoleEvents(&dialog);
  dialog.DoModal();
  return 0;
}

}  // namespace
}  // namespace orva

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return orva::InitInstance(); }
