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

TEST(FileNamesWindowsTest, UnpairedSurrogateIsShownAsReplacement) {
  const fs::path name(std::wstring(L"owl") + L'\xD800');
  EXPECT_EQ(lossy_name(name), "owl\xEF\xBF\xBD");
  EXPECT_EQ(display_path(fs::path(L"C:\\x") / name), "C:\\x\\owl\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kiv::platform
