// Tests of the directory-change notice: each kind of change wakes a wait,
// a change made before the wait is not lost, and a quiet directory times out.
#include "common/platform/directory_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/platform/file_names.h"
#include "common/platform/file_system.h"
#include "support/temp_home.h"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;
using kiv::testing::TempDir;
using kiv::testing::write_text;
using std::chrono::milliseconds;

// Far beyond any real delivery of a notice; a pass never waits for it.
constexpr milliseconds kGenerous{20000};
// How long a quiet directory is watched to show that no notice comes.
constexpr milliseconds kQuiet{300};

class DirectoryWatchTest : public ::testing::Test {
 protected:
  TempDir dir_{"kiv-watch-test"};
  fs::path root_ = dir_.path();
};

TEST_F(DirectoryWatchTest, EachKindOfChangeWakesTheWait) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before;  // set up, unwatched
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"file_created", [](const fs::path&) {}, [](const fs::path& d) { write_text(d / "m", ""); }},
      {"file_removed", [](const fs::path& d) { write_text(d / "m", ""); },
       [](const fs::path& d) { fs::remove(d / "m"); }},
      {"file_renamed_in",
       [](const fs::path& d) {
         fs::create_directory(d / "sub");
         write_text(d / "sub" / "m", "x");
       },
       [](const fs::path& d) { fs::rename(d / "sub" / "m", d / "m"); }},
      {"file_replaced", [](const fs::path& d) { write_text(d / "m", "old"); },
       [](const fs::path& d) { (void)replace_file(d / "m", "new"); }},
      {"existing_file_rewritten", [](const fs::path& d) { write_text(d / "m", ""); },
       [](const fs::path& d) { (void)write_file(d / "m", ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;
    fs::create_directory(dir);
    c.before(dir);
    auto watch = DirectoryWatch::open(dir);
    ASSERT_TRUE(watch.has_value()) << watch.error().text;
    EXPECT_FALSE(watch->polling());
    c.change(dir);
    const auto woke = watch->wait(kGenerous);
    ASSERT_TRUE(woke.has_value()) << woke.error().text;
    EXPECT_TRUE(*woke);
  }
}

TEST_F(DirectoryWatchTest, QuietDirectoryTimesOutAndChangesAreConsumed) {
  auto watch = DirectoryWatch::open(root_);
  ASSERT_TRUE(watch.has_value()) << watch.error().text;
  EXPECT_EQ(watch->wait(kQuiet), false) << "a quiet directory";
  for (int i = 0; i < 5; ++i) write_text(root_ / ("m" + std::to_string(i)), "");
  EXPECT_EQ(watch->wait(kGenerous), true) << "changes made before the wait";
  // Notices may come in more than one batch; once the directory is quiet
  // again, a wait runs out.
  while (watch->wait(kQuiet).value_or(false)) {
  }
  EXPECT_EQ(watch->wait(kQuiet), false) << "after the changes were consumed";
}

TEST_F(DirectoryWatchTest, ChangeInAnotherDirectoryIsNotReported) {
  fs::create_directory(root_ / "watched");
  fs::create_directory(root_ / "other");
  auto watch = DirectoryWatch::open(root_ / "watched");
  ASSERT_TRUE(watch.has_value()) << watch.error().text;
  write_text(root_ / "other" / "m", "");
  EXPECT_EQ(watch->wait(kQuiet), false);
}

TEST_F(DirectoryWatchTest, MissingDirectoryOrFileIsRefused) {
  write_text(root_ / "file", "");
  EXPECT_FALSE(DirectoryWatch::open(root_ / "missing").has_value());
  EXPECT_FALSE(DirectoryWatch::open(root_ / "file").has_value());
}

TEST_F(DirectoryWatchTest, MovedWatchKeepsWatching) {
  fs::create_directory(root_ / "a");
  fs::create_directory(root_ / "b");
  auto first = DirectoryWatch::open(root_ / "a");
  auto second = DirectoryWatch::open(root_ / "b");
  ASSERT_TRUE(first.has_value() && second.has_value());
  DirectoryWatch moved = std::move(*first);
  moved = std::move(*second);  // ends the watch of "a"
  write_text(root_ / "b" / "m", "");
  EXPECT_EQ(moved.wait(kGenerous), true);
}

}  // namespace
}  // namespace kiv::platform
