// Another run of this same program, as a child process whose standard output and error are read
// in full: update --all runs one for each device. The platform's part is in child_process_posix.cpp
// and child_process_win.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orva::cli {

// How a child ended, and all it wrote.
struct ChildEnd {
  int exitCode = 0;
  int signal = 0;  // the signal that ended it; 0 when it exited
  std::string out, err;
};

class IChildProcess {
 public:
  virtual ~IChildProcess() = default;
  // Reads its standard output and error to their ends, both at once so that neither pipe fills,
  // and waits for it to end. Called once, on a thread of its own; Stop and Kill may be called
  // meanwhile from another.
  virtual ChildEnd Wait() = 0;
  // Passes on a request to stop (SIGINT or SIGTERM), which the child ends in order.
  virtual void Stop(int signal) = 0;
  // Ends it at once.
  virtual void Kill() = 0;
};

// Starts this program again with args (without the program's name); null, with the reason in
// error, when it cannot be started. The child reads no input.
std::unique_ptr<IChildProcess> StartSelf(const std::vector<std::string>& args, std::string* error);

}  // namespace orva::cli
