// The receiver's priority: the platform's part of the updater context (thread_priority_posix.cpp,
// thread_priority_win.cpp).
#pragma once

namespace orva {

// Raises the calling thread's priority where the system allows it; silent otherwise.
void RaiseThreadPriority();

}  // namespace orva
