// orva-t9-windriver.exe: works a running window as a person would, through its controls' own
// messages, and reads what it shows. For scripts/windows-test under Wine.
//
//   windriver wait TITLE [MS]           until a visible window so titled exists; prints its rectangle
//   windriver gone TITLE [MS]           until no window is so titled
//   windriver text TITLE ID             prints control ID's text
//   windriver enabled TITLE ID          prints 1 when control ID is enabled, 0 when not
//   windriver progress TITLE            prints the progress bar's position/upper limit
//   windriver statics TITLE             prints the texts of the window's visible static controls
//   windriver wait-text TITLE ID TEXT [MS]
//   windriver wait-progress TITLE PERCENT [MS]   until the progress bar is at PERCENT of its range
//   windriver click TITLE ID            presses the button (BM_CLICK)
//   windriver key TITLE escape|enter    the key, to the window's focus
//   windriver close TITLE               the close box (SC_CLOSE)
//   windriver end TITLE escape|close [MS]   Escape or the close box, then until the window's
//                                       process has ended; prints the milliseconds that took
//   windriver about TITLE               the system menu's About entry
//   windriver titles                    prints every visible top-level window: title, then the
//                                       texts of its static controls
// MS defaults to 30000. Exit status 0 on success, 1 when a wait runs out, 2 on a usage error.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Narrow(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, narrow.data(), n, nullptr, nullptr);
  return narrow;
}

std::string Text(HWND window) {
  wchar_t text[1024] = {};
  SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000,
                      nullptr);
  return Narrow(text);
}

struct Search {
  std::string title;
  HWND found = nullptr;
};

BOOL CALLBACK Match(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  if (IsWindowVisible(window) && Text(window) == search->title) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND Find(const std::string& title) {
  Search search{title};
  EnumWindows(Match, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

template <typename Done>
bool Until(Done done, int ms) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms);
  while (!done()) {
    if (GetTickCount64() > end) return false;
    Sleep(20);
  }
  return true;
}

BOOL CALLBACK PrintStatics(HWND child, LPARAM indent) {
  wchar_t cls[64] = {};
  GetClassNameW(child, cls, 64);
  if (_wcsicmp(cls, L"Static") == 0 && IsWindowVisible(child) && !Text(child).empty())
    std::printf("%s%s\n", indent != 0 ? "  " : "", Text(child).c_str());
  return TRUE;
}

BOOL CALLBACK PrintTitle(HWND window, LPARAM) {
  if (!IsWindowVisible(window)) return TRUE;
  const std::string title = Text(window);
  if (title.empty()) return TRUE;
  std::printf("%s\n", title.c_str());
  EnumChildWindows(window, PrintStatics, 1);
  return TRUE;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: windriver "
      "wait|gone|text|enabled|progress|statics|wait-text|wait-progress|click|key|close|about|titles ...\n");
  return 2;
}

int Run(const std::vector<std::string>& a) {
  if (a.empty()) return Usage();
  const std::string& verb = a[0];
  if (verb == "titles") {
    EnumWindows(PrintTitle, 0);
    return 0;
  }
  if (a.size() < 2) return Usage();
  const std::string& title = a[1];
  auto msArg = [&](std::size_t i) { return a.size() > i ? std::atoi(a[i].c_str()) : 30000; };
  if (verb == "wait") {
    HWND window = nullptr;
    if (!Until([&] { return (window = Find(title)) != nullptr; }, msArg(2))) {
      std::fprintf(stderr, "windriver: no window \"%s\"\n", title.c_str());
      return 1;
    }
    RECT r{};
    GetWindowRect(window, &r);
    std::printf("%ldx%ld+%ld+%ld\n", r.right - r.left, r.bottom - r.top, r.left, r.top);
    return 0;
  }
  if (verb == "gone") return Until([&] { return Find(title) == nullptr; }, msArg(2)) ? 0 : 1;
  HWND window = Find(title);
  if (window == nullptr) {
    std::fprintf(stderr, "windriver: no window \"%s\"\n", title.c_str());
    return 1;
  }
  auto item = [&](std::size_t i) { return GetDlgItem(window, std::atoi(a.at(i).c_str())); };
  if (verb == "text" && a.size() >= 3) {
    std::printf("%s\n", Text(item(2)).c_str());
    return 0;
  }
  if (verb == "wait-text" && a.size() >= 4) {
    HWND control = item(2);
    if (Until([&] { return Text(control) == a[3]; }, msArg(4))) return 0;
    std::fprintf(stderr, "windriver: control %s reads \"%s\"\n", a[2].c_str(), Text(control).c_str());
    return 1;
  }
  if (verb == "wait-progress" && a.size() >= 3) {
    HWND bar = GetDlgItem(window, 1002);
    const long long percent = std::atoi(a[2].c_str());
    return Until(
               [&] {
                 const auto high = SendMessageW(bar, PBM_GETRANGE, FALSE, 0);
                 const auto pos = SendMessageW(bar, PBM_GETPOS, 0, 0);
                 return high > 100 && pos * 100 >= high * percent;
               },
               msArg(3))
               ? 0
               : 1;
  }
  if (verb == "enabled" && a.size() >= 3) {
    std::printf("%d\n", IsWindowEnabled(item(2)) ? 1 : 0);
    return 0;
  }
  if (verb == "statics") {
    EnumChildWindows(window, PrintStatics, 0);
    return 0;
  }
  if (verb == "progress") {
    HWND bar = GetDlgItem(window, 1002);
    std::printf("%lld/%lld\n", static_cast<long long>(SendMessageW(bar, PBM_GETPOS, 0, 0)),
                static_cast<long long>(SendMessageW(bar, PBM_GETRANGE, FALSE, 0)));
    return 0;
  }
  if (verb == "click" && a.size() >= 3) {
    PostMessageW(item(2), BM_CLICK, 0, 0);
    return 0;
  }
  auto key = [&](WPARAM code) {
    GUITHREADINFO info{};
    info.cbSize = sizeof(GUITHREADINFO);
    GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info);
    HWND target = info.hwndFocus != nullptr ? info.hwndFocus : window;
    PostMessageW(target, WM_KEYDOWN, code, 1);
    PostMessageW(target, WM_KEYUP, code, 0xC0000001);
  };
  if (verb == "key" && a.size() >= 3) {
    key(a[2] == "escape" ? VK_ESCAPE : VK_RETURN);
    return 0;
  }
  if (verb == "close") {
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    return 0;
  }
  if (verb == "end" && a.size() >= 3) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return 1;
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    if (a[2] == "escape") {
      key(VK_ESCAPE);
    } else {
      PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    const DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(msArg(3)));
    QueryPerformanceCounter(&end);
    CloseHandle(process);
    if (waited != WAIT_OBJECT_0) return 1;
    std::printf("%lld\n", (end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart);
    return 0;
  }
  if (verb == "about") {
    PostMessageW(window, WM_SYSCOMMAND, 0x0010, 0);
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
