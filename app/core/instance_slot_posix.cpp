// Instance slots on Linux: a lock (flock) on a file per slot, in a directory of the user's alone.
// The kernel drops the lock when the process ends, however it ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/core/instance_slot.h"

namespace orva {
namespace {

// A directory we may keep lock files in: a real directory (not a link), ours, and closed to others.
bool Usable(const std::string& dir, std::string* why) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    *why = dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = dir + " is not a directory";
    return false;
  }
  if (st.st_uid != geteuid()) {
    *why = dir + " belongs to another user";
    return false;
  }
  if ((st.st_mode & 0077) != 0) {
    *why = dir + " is open to other users (mode " + std::to_string(st.st_mode & 0777) + ")";
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> CInstanceSlot::Directory(std::string* error) {
  std::string why;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    if (Usable(xdg, &why)) return std::string(xdg);
  }
  // Without XDG_RUNTIME_DIR: the user's runtime directory when the system keeps one, else one fixed
  // directory per user id. Never TMPDIR, which differs between sessions.
  const std::string uid = std::to_string(geteuid());
  const std::string run = "/run/user/" + uid;
  if (Usable(run, &why)) return run;
  const std::string fixed = "/tmp/orva-t9-" + uid;
  if (mkdir(fixed.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + fixed + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!Usable(fixed, &why)) {
    *error = "cannot keep instance slots: " + why;
    return std::nullopt;
  }
  return fixed;
}

std::optional<std::string> CInstanceSlot::Place(std::string* error) { return Directory(error); }

CInstanceSlot::TryResult CInstanceSlot::TryClaim(const std::string& dir, int n, Hold* hold,
                                                 std::string* error) {
  const std::string path = dir + "/orva-t9-updater-" + std::to_string(n) + ".lock";
  const int f = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return TryResult::kError;
  }
  if (flock(f, LOCK_EX | LOCK_NB) != 0) {
    close(f);
    return TryResult::kTaken;
  }
  *hold = f;
  return TryResult::kHeld;
}

void CInstanceSlot::Release(Hold hold) { close(static_cast<int>(hold)); }

}  // namespace orva
