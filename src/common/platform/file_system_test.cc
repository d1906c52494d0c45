// Tests of the whole-file, attribute, listing and directory-creation services.
#include "common/platform/file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_text;
using kiv::testing::TempDir;
using kiv::testing::write_text;

class FileSystemTest : public ::testing::Test {
 protected:
  TempDir dir_{"kiv-fs-test"};
  fs::path root_ = dir_.path();
};

TEST_F(FileSystemTest, AttributesOfEachKind) {
  write_text(root_ / "file", "x");
  fs::create_directory(root_ / "dir");
  struct Case {
    const char* name;
    fs::path path;
    bool exists;
    bool directory;
  };
  const Case cases[] = {
      {"file", root_ / "file", true, false},
      {"directory", root_ / "dir", true, true},
      {"missing", root_ / "missing", false, false},
      {"below_a_file", root_ / "file" / "x", false, false},
      {"empty_path", fs::path(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::exists(c.path), c.exists);
    EXPECT_EQ(platform::is_directory(c.path), c.directory);
  }
}

TEST_F(FileSystemTest, ReadFileGivesBytesOrNothing) {
  const std::string bytes("a\0b\xFF\r\n", 6);
  write_text(root_ / "bytes", bytes);
  write_text(root_ / "empty", "");
  fs::create_directory(root_ / "dir");
  EXPECT_EQ(platform::read_file(root_ / "bytes"), bytes);
  EXPECT_EQ(platform::read_file(root_ / "empty"), "");
  EXPECT_FALSE(platform::read_file(root_ / "missing").has_value());
  EXPECT_FALSE(platform::read_file(root_ / "dir").has_value());
}

TEST_F(FileSystemTest, ReadFileTakesLargeFilesWhole) {
  std::string big(100000, 'q');
  big[99999] = 'z';
  write_text(root_ / "big", big);
  EXPECT_EQ(platform::read_file(root_ / "big"), big);
}

TEST_F(FileSystemTest, WriteFileCreatesAndTruncates) {
  const auto path = root_ / "out";
  ASSERT_TRUE(platform::write_file(path, "long content"));
  EXPECT_EQ(read_text(path), "long content");
  ASSERT_TRUE(platform::write_file(path, "short"));
  EXPECT_EQ(read_text(path), "short");
  ASSERT_TRUE(platform::write_file(path, ""));
  EXPECT_EQ(read_text(path), "");
}

TEST_F(FileSystemTest, WriteFileNeverCreatesADirectory) {
  EXPECT_FALSE(platform::write_file(root_ / "missing" / "out", "x"));
  EXPECT_FALSE(platform::exists(root_ / "missing"));
  fs::create_directory(root_ / "dir");
  EXPECT_FALSE(platform::write_file(root_ / "dir", "x"));
  EXPECT_TRUE(platform::is_directory(root_ / "dir"));
}

// Everything under `dir`, sorted.
std::vector<fs::path> tree_of(const fs::path& dir) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A replace that fails leaves the directory as it found it: no new file
// beside the path, whether the failure came before the write or at the
// rename after it.
TEST_F(FileSystemTest, FailedReplaceLeavesNoNewFileBehind) {
  struct Case {
    const char* name;
    fs::path path;  // relative to the case's own directory
    std::function<void(const fs::path& path)> plant;
  };
  const Case cases[] = {
      {"no parent directory", "missing/cache", [](const fs::path&) {}},
      // The new file is written whole; only the rename over a directory fails.
      {"an empty directory at the path", "cache",
       [](const fs::path& path) { fs::create_directory(path); }},
      {"a directory with a file in it at the path", "cache",
       [](const fs::path& path) { write_text(path / "inside", "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;
    fs::create_directory(dir);
    c.plant(dir / c.path);
    const std::vector<fs::path> before = tree_of(dir);
    EXPECT_FALSE(platform::replace_file(dir / c.path, "new content"));
    EXPECT_EQ(tree_of(dir), before);
  }
}

TEST_F(FileSystemTest, RemoveFileRemovesFilesOnly) {
  write_text(root_ / "file", "x");
  fs::create_directory(root_ / "empty_dir");
  EXPECT_TRUE(platform::remove_file(root_ / "file"));
  EXPECT_FALSE(platform::exists(root_ / "file"));
  EXPECT_FALSE(platform::remove_file(root_ / "file"));
  EXPECT_FALSE(platform::remove_file(root_ / "empty_dir"));
  EXPECT_TRUE(platform::is_directory(root_ / "empty_dir"));
}

TEST_F(FileSystemTest, CreateDirectoriesMakesEveryLevel) {
  const auto deep = root_ / "a" / "b" / "c";
  EXPECT_TRUE(platform::create_directories(deep).has_value());
  EXPECT_TRUE(platform::is_directory(deep));
  // Existing already: still a success.
  EXPECT_TRUE(platform::create_directories(deep).has_value());
  EXPECT_TRUE(platform::create_directories(root_ / "x" / "y" / "").has_value());
  EXPECT_TRUE(platform::is_directory(root_ / "x" / "y"));
}

TEST_F(FileSystemTest, CreateDirectoriesReportsTheSystemMessage) {
  write_text(root_ / "file", "x");
  const auto below_file = platform::create_directories(root_ / "file" / "sub");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_FALSE(below_file.error().text.empty());
  const auto at_file = platform::create_directories(root_ / "file");
  ASSERT_FALSE(at_file.has_value());
  EXPECT_FALSE(at_file.error().text.empty());
}

TEST_F(FileSystemTest, ConcurrentCreatorsAllSucceed) {
  const auto target = root_ / "p" / "q" / "r" / "s";
  std::vector<Result<void, SysError>> results(8, Err{refused("not run")});
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&target, &result] { result = platform::create_directories(target); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_TRUE(result.has_value()) << result.error().text;
  EXPECT_TRUE(platform::is_directory(target));
}

TEST_F(FileSystemTest, RemoveTreeRemovesNestedContent) {
  write_text(root_ / "t" / "a" / "b" / "c" / "file", "x");
  write_text(root_ / "t" / ".hidden", "x");
  fs::create_directories(root_ / "t" / "empty");
  EXPECT_TRUE(platform::remove_tree(root_ / "t"));
  EXPECT_FALSE(platform::exists(root_ / "t"));
}

TEST_F(FileSystemTest, ListDirectoryNamesEveryEntryOnce) {
  write_text(root_ / "l" / "file", "x");
  write_text(root_ / "l" / ".hidden", "x");
  fs::create_directories(root_ / "l" / "sub" / "deeper");
  auto names = platform::list_directory(root_ / "l");
  ASSERT_TRUE(names.has_value()) << names.error().text;
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<fs::path>{".hidden", "file", "sub"}));
}

TEST_F(FileSystemTest, ListDirectoryFailsOnWhatIsNoDirectory) {
  write_text(root_ / "file", "x");
  for (const auto& path : {root_ / "missing", root_ / "file"}) {
    const auto names = platform::list_directory(path);
    ASSERT_FALSE(names.has_value()) << path;
    EXPECT_NE(names.error().code, 0);
    EXPECT_FALSE(names.error().text.empty());
  }
}

TEST_F(FileSystemTest, RemoveTreeOfNothingOrAFile) {
  EXPECT_TRUE(platform::remove_tree(root_ / "missing"));
  write_text(root_ / "file", "x");
  EXPECT_FALSE(platform::remove_tree(root_ / "file"));
  EXPECT_EQ(read_text(root_ / "file"), "x");
}

// What a held directory does with each kind of entry and name.
TEST_F(FileSystemTest, DirectoryHandleWorksOnItsOwnEntries) {
  const fs::path dir = root_ / "held";
  write_text(dir / "file", "content");
  write_text(dir / "large", std::string(100, 'x'));
  fs::create_directories(dir / "sub");
  write_text(root_ / "beside", "beside");
  auto held = DirectoryHandle::open(dir);
  ASSERT_TRUE(held.has_value()) << held.error().text;
  auto names = held->list();
  ASSERT_TRUE(names.has_value()) << names.error().text;
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<fs::path>{"file", "large", "sub"}));

  struct Case {
    const char* name;
    fs::path entry;
    std::optional<std::string> read;  // nothing: the read fails
    bool removed;                     // the removal succeeds
  };
  const Case cases[] = {
      {"regular file", "file", "content", true},
      {"missing entry", "missing", std::nullopt, true},
      {"directory", "sub", std::nullopt, false},
      {"file above the limit", "large", std::nullopt, true},
      {"empty name", "", std::nullopt, false},
      {"dot", ".", std::nullopt, false},
      {"dot dot", "..", std::nullopt, false},
      {"two components", fs::path("sub") / "x", std::nullopt, false},
      {"parent and a file beside", fs::path("..") / "beside", std::nullopt, false},
      {"absolute path", root_ / "beside", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = held->read_file_at(c.entry, 64);
    EXPECT_EQ(read ? std::optional<std::string>(*read) : std::nullopt, c.read);
    EXPECT_EQ(held->remove_file_at(c.entry).has_value(), c.removed);
  }
  EXPECT_FALSE(fs::exists(dir / "file"));
  EXPECT_FALSE(fs::exists(dir / "large"));
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  EXPECT_EQ(read_text(root_ / "beside"), "beside");

  // Moved, the owner keeps the directory; the moved-from owner holds none.
  DirectoryHandle moved = std::move(*held);
  write_text(dir / "again", "again");
  EXPECT_EQ(moved.read_file_at("again").value_or(""), "again");
  held = DirectoryHandle::open(root_);
  ASSERT_TRUE(held.has_value());
  *held = std::move(moved);
  EXPECT_TRUE(held->remove_file_at("again").has_value());
  EXPECT_FALSE(fs::exists(dir / "again"));
}

TEST_F(FileSystemTest, DirectoryHandleOpensDirectoriesOnly) {
  write_text(root_ / "file", "x");
  for (const auto& path : {root_ / "missing", root_ / "file", fs::path()}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(DirectoryHandle::open(path).has_value());
  }
  EXPECT_FALSE(is_link(root_ / "file"));
  EXPECT_FALSE(is_link(root_));
  EXPECT_FALSE(is_link(root_ / "missing"));
}

TEST_F(FileSystemTest, ReplaceFileIfReplacesOnlyWhatWasExpected) {
  struct Case {
    const char* name;
    std::optional<std::string> present;   // the file's text (nothing: no file)
    std::optional<std::string> expected;  // what the caller read
    bool replaced;
  };
  const Case cases[] = {
      {"the text read", std::string("old"), std::string("old"), true},
      {"changed since", std::string("theirs"), std::string("old"), false},
      {"emptied since", std::string(), std::string("old"), false},
      {"made since", std::string("theirs"), std::nullopt, false},
      {"still absent", std::nullopt, std::nullopt, true},
      {"gone since", std::nullopt, std::string("old"), false},
  };
  for (const Case& c : cases) {
    const fs::path file = root_ / (std::string("f-") + std::to_string(&c - cases));
    if (c.present) {
      ASSERT_TRUE(write_file(file, *c.present));
    }
    const auto done = replace_file_if(file, "new", c.expected);
    ASSERT_TRUE(done) << c.name << ": " << done.error().text;
    EXPECT_EQ(*done, c.replaced) << c.name;
    if (c.replaced) {
      EXPECT_EQ(*read_file(file), "new") << c.name;
    } else if (c.present) {
      EXPECT_EQ(*read_file(file), *c.present) << c.name << ": the other text stands";
    } else {
      EXPECT_TRUE(is_gone(file)) << c.name;
    }
    // Nothing is left beside it, whichever way it went.
    const auto names = list_directory(root_);
    ASSERT_TRUE(names);
    for (const auto& name : *names) {
      EXPECT_EQ(name.string().find(".new-"), std::string::npos) << c.name << ": " << name;
    }
  }
}

}  // namespace
}  // namespace kiv::platform
