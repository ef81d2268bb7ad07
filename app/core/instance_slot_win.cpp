// Instance slots on Windows: a named mutex per slot in the session's namespace,
// "Local\orva-t9-slot-N". The mutex exists while a handle to it is open; the first process to
// create it holds the slot, and the system closes the handle when that process ends, however it
// ends. Nobody waits on the mutexes: their existence is the lock, so a second claim from the same
// process is refused too, as a second lock of the file is on Linux.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "app/core/instance_slot.h"

namespace orva {
namespace {

std::string SystemMessage(DWORD code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 ? std::string(text, length) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

}  // namespace

// The namespace of the user's session: another user's session has slots of its own, as another
// user's directory does on Linux.
std::optional<std::string> CInstanceSlot::Place(std::string*) { return std::string("Local\\"); }

CInstanceSlot::TryResult CInstanceSlot::TryClaim(const std::string& place, int n, Hold* hold,
                                                 std::string* error) {
  const std::string name = place + "orva-t9-slot-" + std::to_string(n);
  const std::wstring wide(name.begin(), name.end());  // the name is ASCII
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide.c_str());
  const DWORD created = GetLastError();
  if (mutex == nullptr) {
    // It exists with rights that keep us out: someone holds it.
    if (created == ERROR_ACCESS_DENIED) return TryResult::kTaken;
    *error = "cannot create the mutex " + name + ": " + SystemMessage(created);
    return TryResult::kError;
  }
  if (created == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return TryResult::kTaken;
  }
  *hold = reinterpret_cast<Hold>(mutex);
  return TryResult::kHeld;
}

void CInstanceSlot::Release(Hold hold) { CloseHandle(reinterpret_cast<HANDLE>(hold)); }

}  // namespace orva
