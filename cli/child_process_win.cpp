#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "cli/child_process.h"

namespace orva::cli {
namespace {

std::wstring Wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::wstring SelfPath() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return {};
    if (n < self.size()) {
      self.resize(n);
      return self;
    }
    self.resize(self.size() * 2);
  }
}

// One argument as the C runtime's command-line parser reads it back: in quotes, a quote escaped
// with a backslash, and the backslashes before a quote (or the closing one) doubled.
std::wstring Quoted(const std::wstring& arg) {
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

std::string ReadToEnd(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  return text;
}

class CWinChild : public IChildProcess {
 public:
  CWinChild(HANDLE process, DWORD id, HANDLE out, HANDLE err)
      : process_(process), id_(id), out_(out), err_(err) {}
  ~CWinChild() override {
    CloseHandle(out_);
    CloseHandle(err_);
    std::lock_guard lock(mutex_);
    if (!ended_) {
      TerminateProcess(process_, 137);
      WaitForSingleObject(process_, INFINITE);
    }
    CloseHandle(process_);
  }
  CWinChild(const CWinChild&) = delete;
  CWinChild& operator=(const CWinChild&) = delete;

  ChildEnd Wait() override {
    ChildEnd end;
    // Standard error on a thread of its own, so that neither pipe fills while the other is read.
    std::thread errReader([&] { end.err = ReadToEnd(err_); });
    end.out = ReadToEnd(out_);
    errReader.join();
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process_, &code);
    std::lock_guard lock(mutex_);
    ended_ = true;
    end.exitCode = static_cast<int>(code);
    return end;
  }
  // The child is in a process group of its own, where Ctrl+Break is the one event another process
  // can send it; it takes that as SIGINT. Both requests to stop reach it so.
  void Stop(int) override {
    std::lock_guard lock(mutex_);
    if (!ended_) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id_);
  }
  void Kill() override {
    std::lock_guard lock(mutex_);
    if (!ended_) TerminateProcess(process_, 137);
  }

 private:
  HANDLE process_;
  DWORD id_;
  HANDLE out_, err_;
  std::mutex mutex_;
  bool ended_ = false;  // under mutex_; the handle keeps the process's id from reuse until closed
};

}  // namespace

std::unique_ptr<IChildProcess> StartSelf(const std::vector<std::string>& args, std::string* error) {
  const std::wstring path = SelfPath();
  if (path.empty()) {
    *error = "cannot find this program (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  // The child's ends of the pipes are inherited, ours are not; and only the handles listed are
  // inherited, so that another child started meanwhile does not keep this one's pipes open.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
    *error = "cannot make a pipe (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    *error = "cannot make a pipe (error " + std::to_string(GetLastError()) + ")";
    CloseHandle(outRead);
    CloseHandle(outWrite);
    return nullptr;
  }
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE handles[2] = {outWrite, errWrite};

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attributeBytes(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBytes.data());
  InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                            nullptr, nullptr);

  std::wstring commandLine = Quoted(path);
  for (const auto& a : args) commandLine += L" " + Quoted(Wide(a));
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nullptr;  // it reads nothing
  startup.StartupInfo.hStdOutput = outWrite;
  startup.StartupInfo.hStdError = errWrite;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                      nullptr, &startup.StartupInfo, &info);
  const DWORD startError = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (!started) {
    CloseHandle(outRead);
    CloseHandle(errRead);
    *error = "cannot start this program again (error " + std::to_string(startError) + ")";
    return nullptr;
  }
  CloseHandle(info.hThread);
  return std::make_unique<CWinChild>(info.hProcess, info.dwProcessId, outRead, errRead);
}

}  // namespace orva::cli
