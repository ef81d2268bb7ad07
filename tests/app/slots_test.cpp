#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/core/instance_slot.h"

#ifndef SLOT_HOLDER
#error "SLOT_HOLDER must name the helper program"
#endif

namespace orva {
namespace {

// A process that holds a slot until it is released or killed.
struct Holder {
  pid_t pid = -1;
  int toChild = -1;
  std::string line;

  explicit Holder(const std::string& arg = "") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (arg.empty())
        execl(SLOT_HOLDER, SLOT_HOLDER, static_cast<char*>(nullptr));
      else
        execl(SLOT_HOLDER, SLOT_HOLDER, arg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toChild = in[1];
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
  }
  void Release() {
    if (toChild >= 0) close(toChild);
    toChild = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
  }
  void Kill() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
    if (toChild >= 0) close(toChild);
    toChild = -1;
  }
  ~Holder() { Release(); }
};

struct Slots : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/orva-slots-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    EXPECT_FALSE(error) << dir << ": " << error.message();
  }
};

TEST_F(Slots, LowestFreeSlotAcrossProcesses) {
  Holder a, b, c;
  EXPECT_EQ(a.line, "slot 1");
  EXPECT_EQ(b.line, "slot 2");
  EXPECT_EQ(c.line, "slot 3");
  b.Release();
  Holder d;
  EXPECT_EQ(d.line, "slot 2") << "with 1 and 3 held, the next process takes 2";
  a.Kill();
  Holder e;
  EXPECT_EQ(e.line, "slot 1") << "a killed holder's slot is free again";
}

TEST_F(Slots, TheTwentyFirstProcessIsRefused) {
  std::vector<std::unique_ptr<Holder>> holders;
  for (int i = 1; i <= 20; ++i) {
    holders.push_back(std::make_unique<Holder>());
    EXPECT_EQ(holders.back()->line, "slot " + std::to_string(i));
  }
  Holder extra;
  EXPECT_EQ(extra.line, "refused: It is forbidden to launch more than 20 instance of this application.");
}

TEST_F(Slots, AChosenSlotIsRefusedWhileHeld) {
  Holder a("3");
  EXPECT_EQ(a.line, "slot 3");
  Holder b("3");
  EXPECT_EQ(b.line, "refused: instance 3 is already held by another copy of the updater");
  Holder c;
  EXPECT_EQ(c.line, "slot 1");
}

TEST_F(Slots, AnUnsafeDirectoryIsNotUsed) {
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

TEST_F(Slots, ALockFileThatIsALinkIsNotFollowed) {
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
