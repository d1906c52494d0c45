// Tests of the session cache: the line filter, and the rewrites and removal
// on a real cache file.
#include "common/owlery/session_cache.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::HomeTest;
using kiv::testing::read_text;
using kiv::testing::write_text;

struct FilterCase {
  const char* name;
  std::string text;
  std::string id;
  std::string kept;
};

const FilterCase kFilterCases[] = {
    {"drops_every_line_of_the_id", "a\towl1\nb\towl2\nc\towl1\n", "owl1", "b\towl2\n"},
    {"crlf_and_no_final_line_end", "a\towl1\r\nb\towl2\r\nc\towl3", "nobody",
     "a\towl1\nb\towl2\nc\towl3\n"},
    {"every_line_dropped", "a\tbob\r\nb\tbob", "bob", ""},
    {"line_of_tab_and_id_only", "\tbob\nx\tjim\n", "bob", "x\tjim\n"},
    {"suffix_must_follow_a_tab", "a\tjimbob\nbob\nb\tbob\n", "bob", "a\tjimbob\nbob\n"},
    {"case_matters", "a\tBob\n", "bob", "a\tBob\n"},
    {"id_must_end_the_line", "a\tbob \na\tbob\tx\n", "bob", "a\tbob \na\tbob\tx\n"},
    {"id_before_crlf_matches", "a\tbob\r\n", "bob", ""},
    {"only_one_carriage_return_dropped", "a\tbob\r\r\n", "bob", "a\tbob\r\n"},
    {"carriage_return_of_the_last_line_is_dropped", "a\tx\nb\tbob\r", "bob", "a\tx\n"},
    {"empty_lines_kept", "\n\na\tbob\n", "bob", "\n\n"},
    {"empty_text", "", "bob", ""},
    {"single_line_feed", "\n", "bob", "\n"},
    {"utf8_id", "a\th\xC3\xA9ron\nb\theron\n", "h\xC3\xA9ron", "b\theron\n"},
    {"tab_inside_id", "a\tx\ty\nb\ty\n", "x\ty", "b\ty\n"},
};

TEST(SessionLinesTest, FilterTable) {
  for (const auto& c : kFilterCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_session_lines(c.text, c.id), c.kept);
  }
}

class SessionCacheTest : public HomeTest {
 protected:
  fs::path cache() const { return home_.owlery() / ".session-cache"; }
};

TEST_F(SessionCacheTest, PathIsInTheOwlery) {
  EXPECT_EQ(session_cache_path(), cache());
  EXPECT_TRUE(fs::is_directory(home_.owlery()));
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(SessionCacheTest, ForgetRewritesTheFile) {
  struct Case {
    const char* name;
    std::string before;
    std::string id;
    std::string after;
  };
  const Case cases[] = {
      {"three_lines", "a\towl1\nb\towl2\nc\towl1\n", "owl1", "b\towl2\n"},
      {"nothing_matches", "a\towl1\r\nb\towl2", "zed", "a\towl1\nb\towl2\n"},
      {"all_dropped_leaves_an_empty_file", "a\tbob\n\tbob", "bob", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(cache(), c.before);
    forget_session(c.id);
    ASSERT_TRUE(fs::is_regular_file(cache()));
    EXPECT_EQ(read_text(cache()), c.after);
  }
}

TEST_F(SessionCacheTest, MissingCacheIsNotCreated) {
  forget_session("bob");
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(SessionCacheTest, CacheThatIsNotUtf8IsLeftAlone) {
  const std::string bytes = "a\tbob\n\xFF\tjim\n";
  write_text(cache(), bytes);
  forget_session("bob");
  EXPECT_EQ(read_text(cache()), bytes);
}

TEST_F(SessionCacheTest, UnreadableCacheIsLeftAlone) {
  fs::create_directories(cache());
  forget_session("bob");
  EXPECT_TRUE(fs::is_directory(cache()));
  clear_session_cache();
  EXPECT_TRUE(fs::is_directory(cache()));
}

TEST_F(SessionCacheTest, ClearRemovesTheFileAndIgnoresAMissingOne) {
  write_text(cache(), "a\tbob\n");
  clear_session_cache();
  EXPECT_FALSE(fs::exists(cache()));
  clear_session_cache();
  EXPECT_FALSE(fs::exists(cache()));
}

}  // namespace
}  // namespace kiv
