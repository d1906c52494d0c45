// Tests of tree removal around symbolic links and refused removals, on POSIX.
#include "common/platform/file_system.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/temp_home.h"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;
using kiv::testing::make_temp_dir;
using kiv::testing::read_text;
using kiv::testing::write_text;

class RemoveTreeTest : public ::testing::Test {
 protected:
  RemoveTreeTest() {
    write_text(outside_ / "keep.txt", "keep");
    write_text(outside_ / "sub" / "deep.txt", "deep");
    write_text(outside_file_, "lone");
  }
  ~RemoveTreeTest() override {
    std::error_code ec;
    fs::permissions(root_ / "tree" / "locked", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  // The targets that links point at; they must survive every removal.
  void expect_outside_intact() {
    EXPECT_EQ(read_text(outside_ / "keep.txt"), "keep");
    EXPECT_EQ(read_text(outside_ / "sub" / "deep.txt"), "deep");
    EXPECT_EQ(read_text(outside_file_), "lone");
  }

  fs::path root_ = make_temp_dir("kiv-tree-test");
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
  if (::geteuid() != 0) return platform::remove_tree(tree);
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

}  // namespace
}  // namespace kiv::platform
