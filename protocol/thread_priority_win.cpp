#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "protocol/thread_priority.h"

namespace orva {

void RaiseThreadPriority() {
  // Above normal, as on Linux: any user may raise a thread of a normal-priority process this far.
  (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
}

}  // namespace orva
