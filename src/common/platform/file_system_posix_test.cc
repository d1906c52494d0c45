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

#include <algorithm>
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

// A link at the name, symbolic or hard, leads to a file elsewhere: the
// link-safe calls neither read it as their own nor write through it.
TEST_F(WholeFileTest, LinksAtTheNameAreNeitherReadNorWrittenThrough) {
  const auto elsewhere = root_ / "elsewhere.txt";
  write_text(elsewhere, "precious");
  const auto symbolic = root_ / "symbolic";
  fs::create_symlink(elsewhere, symbolic);
  const auto hard = root_ / "hard";
  fs::create_hard_link(elsewhere, hard);
  struct Case {
    const char* name;
    fs::path path;
  };
  const Case cases[] = {{"symbolic link", symbolic}, {"hard link", hard}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_unlinked_file(c.path).has_value());
    EXPECT_FALSE(write_file(c.path, "").has_value());
    EXPECT_EQ(read_text(elsewhere), "precious");
  }
  // replace_file puts a file of its own in the link's place.
  ASSERT_TRUE(replace_file(symbolic, "new").has_value());
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(symbolic)));
  EXPECT_EQ(read_unlinked_file(symbolic).value_or(""), "new");
  EXPECT_EQ(read_text(elsewhere), "precious");
  // A plain file of its own is read and written as before.
  const auto own = root_ / "own";
  ASSERT_TRUE(write_file(own, "mine").has_value());
  EXPECT_EQ(read_unlinked_file(own).value_or(""), "mine");
}

TEST_F(WholeFileTest, ReplaceFileKeepsTheModeAndLeavesNoTemporary) {
  const auto path = root_ / "cache";
  write_text(path, "old");
  fs::permissions(path, fs::perms(0640));
  ASSERT_TRUE(replace_file(path, "new").has_value());
  EXPECT_EQ(read_text(path), "new");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
  const auto fresh = root_ / "fresh";
  ASSERT_TRUE(replace_file(fresh, "x").has_value());
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0600));
  EXPECT_FALSE(replace_file(root_ / "missing" / "x", "x").has_value());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST_F(WholeFileTest, RemoveFilesInTakesMatchingFilesOfARealDirectoryOnly) {
  const auto outside = root_ / "outside";
  write_text(outside / "a.msg", "a");
  const auto inbox = root_ / "inbox";
  write_text(inbox / "b.msg", "b");
  write_text(inbox / "c.txt", "c");
  fs::create_directories(inbox / "d.msg");
  const auto link = root_ / "link";
  fs::create_directory_symlink(outside, link);
  const auto is_msg = [](const fs::path& name) { return name.extension() == ".msg"; };
  EXPECT_TRUE(remove_files_in(inbox, is_msg).has_value());
  EXPECT_FALSE(fs::exists(inbox / "b.msg"));
  EXPECT_TRUE(fs::exists(inbox / "c.txt"));
  EXPECT_TRUE(fs::is_directory(inbox / "d.msg"));
  EXPECT_FALSE(remove_files_in(link, is_msg).has_value());
  EXPECT_EQ(read_text(outside / "a.msg"), "a");
  EXPECT_FALSE(remove_files_in(root_ / "missing", is_msg).has_value());
}

// A held directory never leads through a link: not at its own name, not at
// an entry's, and not once its name has been swapped for a link.
TEST_F(WholeFileTest, DirectoryHandleNeverFollowsALink) {
  const auto outside = root_ / "outside";
  write_text(outside / "victim", "precious");
  const auto dir = root_ / "dir";
  fs::create_directories(dir);
  fs::create_directory_symlink(outside, root_ / "dir_link");
  EXPECT_TRUE(is_link(root_ / "dir_link"));
  EXPECT_FALSE(DirectoryHandle::open(root_ / "dir_link").has_value());
  fs::create_directory_symlink(root_ / "nowhere", root_ / "dangling");
  EXPECT_TRUE(is_link(root_ / "dangling"));
  EXPECT_FALSE(DirectoryHandle::open(root_ / "dangling").has_value());

  fs::create_symlink(outside / "victim", dir / "file_link");
  fs::create_directory_symlink(outside, dir / "sub_link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto held = DirectoryHandle::open(dir);
  ASSERT_TRUE(held.has_value()) << held.error().text;
  EXPECT_EQ(exit_code_within_deadline([&] { return held->read_file_at("fifo").has_value(); }), 0);
  EXPECT_FALSE(held->read_file_at("file_link").has_value());
  EXPECT_FALSE(held->read_file_at("sub_link").has_value());
  // A link goes as the link.
  EXPECT_TRUE(held->remove_file_at("file_link").has_value());
  EXPECT_TRUE(held->remove_file_at("sub_link").has_value());
  EXPECT_EQ(read_text(outside / "victim"), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "file_link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "sub_link")));

  // The name swapped for a link to the outside after the open: the handle
  // still lists, reads and removes in the directory it opened.
  write_text(dir / "victim", "own");
  fs::rename(dir, root_ / "moved");
  fs::create_directory_symlink(outside, dir);
  const auto names = held->list();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(std::count(names->begin(), names->end(), fs::path("victim")), 1);
  EXPECT_EQ(held->read_file_at("victim").value_or(""), "own");
  EXPECT_TRUE(held->remove_file_at("victim").has_value());
  EXPECT_FALSE(fs::exists(root_ / "moved" / "victim"));
  EXPECT_EQ(read_text(outside / "victim"), "precious");
  // And remove_files_in, built on it, refuses the link at the name.
  EXPECT_FALSE(remove_files_in(dir, [](const fs::path&) { return true; }).has_value());
  EXPECT_EQ(read_text(outside / "victim"), "precious");
}

TEST_F(WholeFileTest, PrivateFilesAndDirectoriesWhateverTheUmask) {
  const mode_t old = ::umask(0);
  const auto dir = root_ / "a" / "b";
  const auto made = platform::create_directories(dir);
  const auto file = root_ / "db";
  const bool created = create_private_file(file).has_value();
  write_text(root_ / "existing", "keep");
  fs::permissions(root_ / "existing", fs::perms(0644));
  const bool existing = create_private_file(root_ / "existing").has_value();
  ::umask(old);
  EXPECT_TRUE(made.has_value());
  EXPECT_EQ(fs::status(root_ / "a").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0700));
  EXPECT_TRUE(created);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  EXPECT_TRUE(existing);
  EXPECT_EQ(fs::status(root_ / "existing").permissions(), fs::perms(0644));
  EXPECT_EQ(read_text(root_ / "existing"), "keep");
}

}  // namespace
}  // namespace kiv::platform
