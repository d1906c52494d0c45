// Tests of the file-system services on Windows: a junction inside a tree is
// removed as the link and its target survives; devices are not whole files.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/platform/file_names.h"
#include "common/platform/file_system.h"
#include "common/platform/win32.h"
#include "support/system.h"
#include "support/temp_home.h"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;
using kiv::testing::make_directory_link;
using kiv::testing::read_text;
using kiv::testing::TempDir;
using kiv::testing::write_text;

bool is_reparse_point(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

class JunctionTest : public ::testing::Test {
 protected:
  TempDir scratch_{"kiv-junction"};
  fs::path outside_ = scratch_.path() / "outside";
  fs::path perch_ = scratch_.path() / "perch";

  void SetUp() override {
    write_text(outside_ / "precious", "keep me");
    fs::create_directories(perch_ / "inbox");
    write_text(perch_ / "inbox" / "a.msg", "x");
  }
};

TEST_F(JunctionTest, JunctionInsideAPerchGoesAsTheLink) {
  if (!make_directory_link(outside_, perch_ / "inbox" / "link")) {
    GTEST_SKIP() << "this system cannot make junctions (Wine cannot)";
  }
  ASSERT_TRUE(is_reparse_point(perch_ / "inbox" / "link"));
  // std::filesystem under MinGW does not see the junction as a link; the
  // removal must not rely on it.
  EXPECT_TRUE(remove_tree(perch_));
  EXPECT_FALSE(fs::exists(perch_));
  EXPECT_EQ(read_text(outside_ / "precious"), "keep me");
}

TEST_F(JunctionTest, PerchThatIsAJunctionGoesAsTheLink) {
  const fs::path linked = scratch_.path() / "linked-perch";
  if (!make_directory_link(outside_, linked)) {
    GTEST_SKIP() << "this system cannot make junctions (Wine cannot)";
  }
  EXPECT_TRUE(remove_tree(linked));
  EXPECT_FALSE(is_reparse_point(linked));
  EXPECT_EQ(read_text(outside_ / "precious"), "keep me");
}

TEST(WholeFileWindowsTest, DevicesAndDirectoriesAreNotWholeFiles) {
  const TempDir scratch("kiv-devices");
  for (const char* name : {"NUL", "CON", "\\\\.\\NUL"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_file(path_from_utf8(name)).has_value());
    EXPECT_FALSE(write_file(path_from_utf8(name), "x"));
  }
  EXPECT_FALSE(read_file(scratch.path()).has_value());
  EXPECT_FALSE(write_file(scratch.path(), "x"));
}

TEST(WholeFileWindowsTest, NonAsciiNamesRoundTrip) {
  const TempDir scratch("kiv-names");
  const fs::path file = scratch.path() / path_from_utf8("h\xC3\xA9ron \xF0\x9F\xA6\x89.txt");
  ASSERT_TRUE(write_file(file,
                         "a\r\nb\x1A"
                         "c"));
  EXPECT_EQ(read_file(file).value_or(""),
            "a\r\nb\x1A"
            "c");
  EXPECT_EQ(lossy_name(file.filename()), "h\xC3\xA9ron \xF0\x9F\xA6\x89.txt");
  EXPECT_EQ(file.filename().wstring(), L"h\u00e9ron \U0001F989.txt");
}

// A second hard link to a file could carry a write or a read to a file
// outside the owlery: both refuse it and the other name keeps its content.
TEST(LinkSafeWindowsTest, HardLinkedFilesAreNeitherWrittenNorRead) {
  TempDir scratch("kiv-hardlink");
  const fs::path victim = scratch.path() / "victim";
  const fs::path planted = scratch.path() / "planted";
  write_text(victim, "keep me");
  if (::CreateHardLinkW(planted.c_str(), victim.c_str(), nullptr) == 0) {
    GTEST_SKIP() << "this system cannot make hard links";
  }
  EXPECT_FALSE(write_file(planted, "overwritten"));
  EXPECT_FALSE(read_unlinked_file(planted));
  EXPECT_EQ(read_text(victim), "keep me");
  // A file of its own is read and written as usual.
  const fs::path own = scratch.path() / "own";
  ASSERT_TRUE(write_file(own, "mine"));
  EXPECT_EQ(read_unlinked_file(own).value_or(""), "mine");
}

TEST(LinkSafeWindowsTest, ReplaceFileLeavesNoNewFileBehind) {
  TempDir scratch("kiv-replace");
  const fs::path target = scratch.path() / "cache";
  write_text(target, "old");
  ASSERT_TRUE(replace_file(target, "new"));
  EXPECT_EQ(read_text(target), "new");
  ASSERT_TRUE(replace_file(scratch.path() / "fresh", "made"));
  EXPECT_EQ(read_text(scratch.path() / "fresh"), "made");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch.path())) ++entries;
  EXPECT_EQ(entries, 2u);
  // A directory at the path is not replaced.
  fs::create_directory(scratch.path() / "dir");
  EXPECT_FALSE(replace_file(scratch.path() / "dir", "x"));
  EXPECT_TRUE(fs::is_directory(scratch.path() / "dir"));
}

TEST(LinkSafeWindowsTest, RemoveFilesInTakesMatchingFilesOnly) {
  TempDir scratch("kiv-remove-in");
  const fs::path inbox = scratch.path() / "inbox";
  write_text(inbox / "a.msg", "x");
  write_text(inbox / "b.txt", "x");
  fs::create_directories(inbox / "c.msg");
  ASSERT_TRUE(
      remove_files_in(inbox, [](const fs::path& name) { return name.extension() == ".msg"; }));
  EXPECT_FALSE(fs::exists(inbox / "a.msg"));
  EXPECT_TRUE(fs::exists(inbox / "b.txt"));
  EXPECT_TRUE(fs::is_directory(inbox / "c.msg"));
  EXPECT_FALSE(remove_files_in(scratch.path() / "missing", [](const fs::path&) { return true; }));
}

// A held directory's own entries are read and removed by name; while it is
// held nobody can rename or remove it, so no link can take its name.
TEST(LinkSafeWindowsTest, HeldDirectoryCannotBeSwapped) {
  TempDir scratch("kiv-held");
  const fs::path dir = scratch.path() / "status";
  const fs::path moved = scratch.path() / "moved";
  write_text(dir / "a.pid", "1");
  fs::create_directories(dir / "sub");
  {
    auto held = DirectoryHandle::open(dir);
    ASSERT_TRUE(held.has_value()) << held.error().text;
    EXPECT_EQ(held->read_file_at("a.pid").value_or(""), "1");
    EXPECT_FALSE(held->read_file_at("sub").has_value());
    EXPECT_FALSE(held->remove_file_at("sub").has_value());
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
    EXPECT_TRUE(held->remove_file_at("a.pid").has_value());
    EXPECT_FALSE(fs::exists(dir / "a.pid"));
    EXPECT_TRUE(held->remove_file_at("a.pid").has_value());
    ASSERT_TRUE(fs::remove(dir / "sub"));

    if (::MoveFileExW(dir.c_str(), moved.c_str(), 0) != 0) {
      ASSERT_NE(::MoveFileExW(moved.c_str(), dir.c_str(), 0), 0);
      GTEST_SKIP() << "this system renames a directory held open without FILE_SHARE_DELETE "
                      "(Wine does; Windows does not)";
    }
    // Empty now, and still not to be removed while held.
    EXPECT_EQ(::RemoveDirectoryW(dir.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(dir));
  }
  // Released, it can go.
  EXPECT_NE(::MoveFileExW(dir.c_str(), moved.c_str(), 0), 0);
}

TEST(LinkSafeWindowsTest, DirectoryLinkIsNotHeld) {
  TempDir scratch("kiv-held-link");
  write_text(scratch.path() / "outside" / "a.pid", "1");
  const fs::path link = scratch.path() / "status";
  if (!make_directory_link(scratch.path() / "outside", link)) {
    GTEST_SKIP() << "this system cannot make junctions (Wine cannot)";
  }
  EXPECT_TRUE(is_link(link));
  EXPECT_FALSE(DirectoryHandle::open(link).has_value());
  EXPECT_FALSE(remove_files_in(link, [](const fs::path&) { return true; }).has_value());
  EXPECT_EQ(read_text(scratch.path() / "outside" / "a.pid"), "1");
}

TEST(LinkSafeWindowsTest, CreatedDirectoriesAndFilesExistOnce) {
  TempDir scratch("kiv-private");
  const fs::path deep = scratch.path() / "a" / "b" / "c";
  ASSERT_TRUE(platform::create_directories(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(platform::create_directories(deep));
  ASSERT_TRUE(create_private_directory(deep / "d"));
  EXPECT_TRUE(create_private_directory(deep / "d"));
  ASSERT_TRUE(create_private_file(deep / "d" / "db"));
  write_text(deep / "d" / "db", "content");
  // An existing file is left as it is.
  EXPECT_TRUE(create_private_file(deep / "d" / "db"));
  EXPECT_EQ(read_text(deep / "d" / "db"), "content");
  EXPECT_FALSE(create_private_directory(deep / "d" / "db"));
  // The owner can still use what was made private.
  EXPECT_TRUE(write_file(deep / "d" / "marker", "x"));
}

TEST(FileNamesWindowsTest, UnpairedSurrogateIsShownAsReplacement) {
  const fs::path name(std::wstring(L"owl") + L'\xD800');
  EXPECT_EQ(lossy_name(name), "owl\xEF\xBF\xBD");
  EXPECT_EQ(display_path(fs::path(L"C:\\x") / name), "C:\\x\\owl\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kiv::platform
