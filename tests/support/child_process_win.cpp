/*
 * Starts the helper with CreateProcessW over two pipes, one for its standard input and one for its
 * output. The constructor blocks until the first line has come or the output ends. Release then
 * closes the input and waits, while Kill terminates first; both leave the handles at -1, so the
 * Release in the destructor finds nothing left to do.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdlib>

#include "tests/support/child_process.h"

namespace orva::test {
namespace {

// The first call only measures, the second converts. The length is passed explicitly, so no
// terminating null is counted in the result.
std::wstring Wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// A program named without a folder: the one beside this test program.
std::wstring ProgramPath(const std::string& program) {
  if (program.find_first_of("/\\") != std::string::npos) return Wide(program);
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) std::abort();
    // A result equal to the buffer size means the path was cut off, so the buffer doubles and the
    // call is repeated.
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  // The + 1 keeps the separator: C:\t\tests.exe and helper.exe give C:\t\helper.exe.
  return self.substr(0, self.find_last_of(L"\\/") + 1) + Wide(program);
}

}  // namespace

CChildProcess::CChildProcess(const std::string& program, const std::vector<std::string>& args) {
  // The child's ends of the two pipes are inherited; ours are not, so that closing our end of its
  // input is the last writer gone and it reads the end.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  if (!CreatePipe(&inRead, &inWrite, &inherit, 0) || !CreatePipe(&outRead, &outWrite, &inherit, 0))
    std::abort();
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);

  const std::wstring path = ProgramPath(program);
  std::wstring commandLine = L"\"" + path + L"\"";
  for (const auto& a : args) commandLine += L" \"" + Wide(a) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // CreateProcessW may write to the command line, so it gets the string's own buffer. The TRUE
  // lets the child inherit the pipe ends.
  const BOOL started = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &info);
  CloseHandle(inRead);
  // While this copy stayed open, ReadFile would not see the end of the output if the helper exits
  // without a line.
  CloseHandle(outWrite);
  if (!started) {
    CloseHandle(inWrite);
    CloseHandle(outRead);
    // Both handles stay -1, so Release does nothing, and a test sees the reason through FirstLine.
    line_ = "cannot start the helper (error " + std::to_string(GetLastError()) + ")";
    return;
  }
  CloseHandle(info.hThread);
  process_ = reinterpret_cast<std::intptr_t>(info.hProcess);
  input_ = reinterpret_cast<std::intptr_t>(inWrite);
  char c;
  DWORD got = 0;
  while (ReadFile(outRead, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
    // Drops the carriage return of a Windows line end, so the line reads the same as on POSIX.
    if (c != '\r') line_ += c;
  }
  CloseHandle(outRead);
}

void CChildProcess::Release() {
  if (input_ != -1) CloseHandle(reinterpret_cast<HANDLE>(input_));
  input_ = -1;
  if (process_ != -1) {
    WaitForSingleObject(reinterpret_cast<HANDLE>(process_), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(process_));
  }
  process_ = -1;
}

void CChildProcess::Kill() {
  if (process_ != -1) {
    TerminateProcess(reinterpret_cast<HANDLE>(process_), 137);
    WaitForSingleObject(reinterpret_cast<HANDLE>(process_), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(process_));
  }
  // Keeps Release from waiting on the handle just closed; it then only closes the input.
  process_ = -1;
  Release();
}

}  // namespace orva::test
