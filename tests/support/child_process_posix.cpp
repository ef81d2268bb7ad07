/*
 * Starts the helper with fork and execv over two pipes, one feeding its standard input and one
 * carrying its first output line back.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/child_process.h"

namespace orva::test {

CChildProcess::CChildProcess(const std::string& program, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 lose the close-on-exec flag, so only descriptors 0 and 1 outlive
    // execv.
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  // With this end left open, the read below would never end if the helper exits without writing a
  // line.
  close(out[1]);
  process_ = pid;
  input_ = in[1];
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line_ += c;
  close(out[0]);
}

void CChildProcess::Release() {
  // Must come before waitpid, as the helper runs until its input ends.
  if (input_ >= 0) close(static_cast<int>(input_));
  input_ = -1;
  if (process_ > 0) waitpid(static_cast<pid_t>(process_), nullptr, 0);
  process_ = -1;
}

void CChildProcess::Kill() {
  if (process_ > 0) {
    kill(static_cast<pid_t>(process_), SIGKILL);
    waitpid(static_cast<pid_t>(process_), nullptr, 0);
  }
  process_ = -1;
  Release();
}

}  // namespace orva::test
