// A helper program run as a child process, for the tests that need several processes: its first
// line of output is read at the start, and its standard input stays open until it is released.
// The platform's part is in child_process_posix.cpp and child_process_win.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orva::test {

class CChildProcess {
 public:
  // Starts program with args and reads its first line. On Windows a program named without a folder
  // is the one beside the running test program.
  CChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~CChildProcess() { Release(); }
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  // The first line it wrote, without the line end.
  const std::string& FirstLine() const { return line_; }
  // Closes its standard input, which ends it, and waits for it to end.
  void Release();
  // Ends it at once, as a crash would, and waits for it.
  void Kill();

 private:
  std::string line_;
  // The process and the writing end of its input: a pid and a descriptor, or two handles.
  std::intptr_t process_ = -1;
  std::intptr_t input_ = -1;
};

}  // namespace orva::test
