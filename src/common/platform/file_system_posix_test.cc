// Tests of tree removal around symbolic links and refused removals, and of
// whole-file reads and writes on names that are not regular files, on POSIX.
#include "common/platform/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "support/temp_home.h"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_text;
using kiv::testing::TempDir;
using kiv::testing::write_text;

class RemoveTreeTest : public ::testing::Test {
 protected:
  RemoveTreeTest() {
    write_text(outside_ / "keep.txt", "keep");
    write_text(outside_ / "sub" / "deep.txt", "deep");
    write_text(outside_file_, "lone");
  }
  ~RemoveTreeTest() override {
    // A test may lock a directory; the scratch directory must still go.
    std::error_code ec;
    fs::permissions(root_ / "tree" / "locked", fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The targets that links point at; they must survive every removal.
  void expect_outside_intact() {
    EXPECT_EQ(read_text(outside_ / "keep.txt"), "keep");
    EXPECT_EQ(read_text(outside_ / "sub" / "deep.txt"), "deep");
    EXPECT_EQ(read_text(outside_file_), "lone");
  }

  TempDir dir_{"kiv-tree-test"};
  fs::path root_ = dir_.path();
  fs::path outside_ = root_ / "outside";
  fs::path outside_file_ = root_ / "lone.txt";
};

TEST_F(RemoveTreeTest, LinksInsideAreRemovedAsLinks) {
  const auto tree = root_ / "tree";
  write_text(tree / "inbox" / "a.msg", "a");
  fs::create_directory_symlink(outside_, tree / "dir_link");
  fs::create_directory_symlink(outside_, tree / "inbox" / "nested_dir_link");
  fs::create_symlink(outside_file_, tree / "file_link");
  fs::create_symlink(root_ / "nowhere", tree / "dangling_link");
  fs::create_symlink("..", tree / "inbox" / "parent_link");
  EXPECT_TRUE(platform::remove_tree(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  expect_outside_intact();
}

TEST_F(RemoveTreeTest, LinkAsTheRootIsRemovedAsTheLink) {
  const auto link = root_ / "perch_link";
  fs::create_directory_symlink(outside_, link);
  EXPECT_TRUE(platform::remove_tree(link));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  expect_outside_intact();
}

TEST_F(RemoveTreeTest, LinkToAFileOrNowhereAsTheRootStays) {
  struct Case {
    const char* name;
    fs::path target;
  };
  const Case cases[] = {{"file_target", outside_file_}, {"dangling", root_ / "nowhere"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto link = root_ / (std::string("link_") + c.name);
    fs::create_symlink(c.target, link);
    EXPECT_FALSE(platform::remove_tree(link));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  }
  expect_outside_intact();
}

// Runs platform::remove_tree(tree) as an unprivileged user (root ignores directory
// permissions, so a root test drops them in a child first). Returns its result.
bool remove_tree_unprivileged(const fs::path& tree) {
  if (::geteuid() != 0) return platform::remove_tree(tree).has_value();
  const pid_t child = ::fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(platform::remove_tree(tree) ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not drop privileges";
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(RemoveTreeTest, StopsAtTheFirstFailure) {
  const auto tree = root_ / "tree";
  write_text(tree / "locked" / "held.txt", "x");
  write_text(tree / "free.txt", "x");
  if (::geteuid() == 0) {
    // The tree and its plain file belong to the unprivileged user; "locked"
    // stays root's, so nothing in it may be removed.
    ASSERT_EQ(::chown(tree.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((tree / "free.txt").c_str(), 65534, 65534), 0);
  }
  fs::permissions(tree / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                       fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  EXPECT_FALSE(remove_tree_unprivileged(tree));
  EXPECT_TRUE(fs::exists(tree / "locked" / "held.txt"));
  EXPECT_TRUE(fs::is_directory(tree));
}

// Runs `call` in a forked child that SIGALRM ends after a few seconds, so
// that a call that blocks fails the test instead of hanging it. Returns the
// child's exit code, or -1 when it did not exit normally.
int exit_code_within_deadline(const std::function<bool()>& call) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(5);
    ::_exit(call() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WholeFileTest : public ::testing::Test {
 protected:
  TempDir dir_{"kiv-whole-file-test"};
  fs::path root_ = dir_.path();
};

// A FIFO or a device under a file's name is refused at once: opening a FIFO
// would wait for a peer, and reading a device may never end.
TEST_F(WholeFileTest, NamesThatAreNotRegularFilesAreRefusedAtOnce) {
  const auto fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto null_link = root_ / "null_link";
  fs::create_symlink("/dev/null", null_link);
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the call succeeded
  };
  const Case cases[] = {
      {"read_fifo", [&] { return read_file(fifo).has_value(); }},
      // A device stands for /dev/zero too, which would never end.
      {"read_link_to_dev_null", [&] { return read_file(null_link).has_value(); }},
      {"write_fifo", [&] { return write_file(fifo, "x").has_value(); }},
      {"write_fifo_with_a_reader",
       [&] {
         const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         const bool written = write_file(fifo, "x").has_value();
         char byte = 0;
         // Nothing may have reached the reader either.
         return written || (reader >= 0 && ::read(reader, &byte, 1) == 1);
       }},
      {"write_link_to_dev_null", [&] { return write_file(null_link, "x").has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exit_code_within_deadline(c.call), 0) << "1: accepted; -1: blocked or crashed";
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(null_link)));
}

}  // namespace
}  // namespace kiv::platform
