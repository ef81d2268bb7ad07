#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "protocol/thread_priority.h"

namespace orva {

void RaiseThreadPriority() {
  // Above normal where the system grants it to this user; an ordinary user keeps normal priority.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, tid, -5);
}

}  // namespace orva
