#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "cli/child_process.h"

namespace orva::cli {
namespace {

// The running program, whatever name or folder started it.
constexpr const char* kSelf = "/proc/self/exe";

class CPosixChild : public IChildProcess {
 public:
  CPosixChild(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}
  ~CPosixChild() override {
    CloseReads();
    // A child never waited for: ended and reaped here, so that none is left behind.
    std::lock_guard lock(mutex_);
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  CPosixChild(const CPosixChild&) = delete;
  CPosixChild& operator=(const CPosixChild&) = delete;

  ChildEnd Wait() override {
    ChildEnd end;
    ReadBoth(end);
    CloseReads();
    // Waits without reaping first: until it is reaped, its id is not given to another process, so
    // that Stop and Kill, which check reaped_, never reach a stranger.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    std::lock_guard lock(mutex_);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFSIGNALED(status)) {
      end.signal = WTERMSIG(status);
      end.exitCode = 128 + end.signal;
    } else {
      end.exitCode = WEXITSTATUS(status);
    }
    return end;
  }
  void Stop(int signal) override { Send(signal); }
  void Kill() override { Send(SIGKILL); }

 private:
  void Send(int signal) {
    std::lock_guard lock(mutex_);
    if (!reaped_) kill(pid_, signal);
  }
  void ReadBoth(ChildEnd& end) const {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* texts[2] = {&end.out, &end.err};
    char buffer[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0)
          texts[i]->append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
          fds[i].fd = -1;  // its end: poll skips a negative descriptor
      }
    }
  }
  void CloseReads() {
    for (int* fd : {&out_, &err_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  const pid_t pid_;
  int out_, err_;
  std::mutex mutex_;
  bool reaped_ = false;  // under mutex_
};

}  // namespace

std::unique_ptr<IChildProcess> StartSelf(const std::vector<std::string>& args, std::string* error) {
  // Every descriptor of ours is closed in the child, the pipes' reading ends with the rest; its
  // standard output and error are the pipes' writing ends.
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return nullptr;
  }
  std::vector<std::string> argStrings{"orva-t9"};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argStrings.size() + 1);
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe after fork in a process with threads, until exec.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close_range(3, ~0U, 0);
    // The parent takes SIGINT and SIGTERM on a thread of its own, with the signals blocked
    // elsewhere; the child starts with the defaults and sets up its own.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    execv(kSelf, argv.data());
    _exit(127);
  }
  const int forkError = errno;
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    *error = std::strerror(forkError);
    return nullptr;
  }
  return std::make_unique<CPosixChild>(pid, out[0], err[0]);
}

}  // namespace orva::cli
