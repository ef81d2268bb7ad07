// Where the instance slots' lock files go, and what they refuse to follow: Linux only, where a slot
// is a locked file (on Windows it is a named mutex, with no file or folder to plant or open).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "app/core/instance_slot.h"

namespace orva {
namespace {

struct SlotFiles : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/orva-slots-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(SlotFiles, AnUnsafeDirectoryIsNotUsed) {
  // Each would let another user take our slots or plant lock files for us. The safe directory that a
  // link points to is ours and closed, so that only the link itself can be the reason to refuse.
  const std::string safe = dir + "/safe";
  ASSERT_EQ(mkdir(safe.c_str(), 0700), 0);
  struct Case {
    const char* what;
    const char* name;
    std::function<bool(const char* path)> make;
  };
  const Case cases[] = {
      {"open to others", "open", [](const char* p) { return mkdir(p, 0700) == 0 && chmod(p, 0777) == 0; }},
      {"a symbolic link to a safe directory", "link",
       [&](const char* p) { return symlink(safe.c_str(), p) == 0; }},
      {"another user's", "theirs",
       [](const char* p) { return mkdir(p, 0700) == 0 && chown(p, 65534, 65534) == 0; }},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    ASSERT_TRUE(c.make(path.c_str()))
        << c.what << ": " << std::strerror(errno) << " (another owner needs root)";
    setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    std::string error;
    const auto d = CInstanceSlot::Directory(&error);
    ASSERT_TRUE(d.has_value()) << c.what << ": " << error;
    EXPECT_NE(*d, path) << c.what << " must not hold the locks";
  }
  setenv("XDG_RUNTIME_DIR", safe.c_str(), 1);
  std::string error;
  EXPECT_EQ(CInstanceSlot::Directory(&error), safe) << "the safe directory itself is used";
}

TEST_F(SlotFiles, ALockFileThatIsALinkIsNotFollowed) {
  // A link planted where slot 1's lock goes would make us create or lock a file of its choosing.
  const std::string target = dir + "/target";
  ASSERT_EQ(symlink(target.c_str(), (dir + "/orva-t9-updater-1.lock").c_str()), 0);
  std::string error;
  EXPECT_FALSE(CInstanceSlot::Claim(1, &error).has_value());
  EXPECT_NE(error.find("orva-t9-updater-1.lock"), std::string::npos) << error;
  const auto slot = CInstanceSlot::ClaimLowest(&error);
  ASSERT_TRUE(slot.has_value()) << error;
  EXPECT_EQ(slot->Number(), 2) << "slot 1's lock cannot be made: the search goes on";
  struct stat st {};
  EXPECT_NE(lstat(target.c_str(), &st), 0) << "the link was followed";
}

}  // namespace
}  // namespace orva
