// Tests of the session cache: the line filter, and the rewrites and removal
// on a real cache file.
#include "common/owlery/session_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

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

struct SetLineCase {
  const char* name;
  std::string text;
  std::string session;
  std::optional<std::string> id;
  std::string result;
};

const SetLineCase kSetLineCases[] = {
    {"into an empty cache", "", "s1", "ann", "s1\tann\n"},
    {"kept lines first, the new line last", "s2\tbob\ns1\told\ns3\tcid\n", "s1", "ann",
     "s2\tbob\ns3\tcid\ns1\tann\n"},
    {"every line of the session replaced", "s1\ta\r\ns1\tb\r\nx\ty", "s1", "c", "x\ty\ns1\tc\n"},
    {"a longer key is another session", "s10\tann\n", "s1", "bob", "s10\tann\ns1\tbob\n"},
    {"a line without a tab stays", "s1\n", "s1", "bob", "s1\ns1\tbob\n"},
    {"removed", "s1\tann\ns2\tbob\n", "s1", std::nullopt, "s2\tbob\n"},
};

TEST(SessionLinesTest, SetLineTable) {
  for (const auto& c : kSetLineCases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> id;
    if (c.id) id = *c.id;
    EXPECT_EQ(set_session_line(c.text, c.session, id), c.result);
  }
}

TEST(SessionLinesTest, SessionKeys) {
  EXPECT_TRUE(is_valid_session_key("3f0c-aa"));
  EXPECT_TRUE(is_valid_session_key(std::string(256, 'a')));
  EXPECT_FALSE(is_valid_session_key(std::string(257, 'a')));
  EXPECT_FALSE(is_valid_session_key(""));
  EXPECT_FALSE(is_valid_session_key("a\tb"));
  EXPECT_FALSE(is_valid_session_key("a\nb"));
  EXPECT_FALSE(is_valid_session_key("a\x7F"));
  EXPECT_FALSE(is_valid_session_key("\xC3"));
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

SessionId sid(std::string_view text) { return *SessionId::parse(text); }

TEST_F(SessionCacheTest, RememberLookUpAndForgetASession) {
  const Owlery owlery(home_.owlery());
  fs::create_directories(home_.owlery());
  EXPECT_EQ(lookup_session(owlery, sid("s1")), std::nullopt);
  {
    const auto held = SessionLock::take(owlery);
    ASSERT_TRUE(held);
    ASSERT_TRUE(remember_session(*held, owlery, sid("s1"), "ann"));
    ASSERT_TRUE(remember_session(*held, owlery, sid("s2"), "bob"));
    ASSERT_TRUE(remember_session(*held, owlery, sid("s1"), "cid"));
  }
  EXPECT_EQ(read_text(cache()), "s2\tbob\ns1\tcid\n");
  EXPECT_EQ(lookup_session(owlery, sid("s1")), "cid");
  EXPECT_EQ(lookup_session(owlery, sid("s2")), "bob");
  EXPECT_EQ(lookup_session(owlery, sid("s")), std::nullopt);
  forget_session_key(owlery, sid("s2"));
  EXPECT_EQ(read_text(cache()), "s1\tcid\n");
}

TEST_F(SessionCacheTest, RememberRefusesACacheThatIsNotUtf8AndLeavesIt) {
  const Owlery owlery(home_.owlery());
  write_text(cache(), "s1\t\xFF\n");
  const auto held = SessionLock::take(owlery);
  ASSERT_TRUE(held);
  EXPECT_FALSE(remember_session(*held, owlery, sid("s2"), "bob"));
  EXPECT_EQ(read_text(cache()), "s1\t\xFF\n");
  EXPECT_EQ(lookup_session(owlery, sid("s1")), std::nullopt);
}

// The lookup reads the cache in pieces: a line cut by a piece's end, the
// last of several lines, CR LF ends and a bad byte anywhere all read as a
// whole read would.
TEST_F(SessionCacheTest, LookupReadsLargeCachesPieceByPiece) {
  const Owlery owlery(home_.owlery());
  const auto filler = [](std::size_t bytes) {
    std::string text;
    for (int i = 0; text.size() + 40 < bytes; ++i) text += "other-" + std::to_string(i) + "\tx\n";
    return text + std::string(bytes - text.size() - 1, 'f') + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"a line across the first piece's end", filler(65530) + "s1\tann\n", "ann"},
      {"the last of two, far apart", "s1\told\n" + filler(300000) + "s1\tnew\n", "new"},
      {"a CR LF end and no last line feed", filler(70000) + "s1\tann\r\ns2\tbob", "ann"},
      {"only a longer key", filler(100) + "s10\tann\n", std::nullopt},
      {"a bad byte in another line", filler(200000) + "s2\t\xFF\ns1\tann\n", std::nullopt},
  };
  for (const Case& c : cases) {
    write_text(cache(), c.text);
    EXPECT_EQ(lookup_session(owlery, sid("s1")), c.found) << c.name;
  }
}

// Writers that change the cache at the same moment each keep the others'
// lines: the lock orders their read-change-replace. Each thread's lock is
// its own open of the lock file, as another process's would be.
TEST_F(SessionCacheTest, ConcurrentWritersLoseNoLine) {
  const Owlery owlery(home_.owlery());
  fs::create_directories(home_.owlery());
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "s" + std::to_string(t) + "-" + std::to_string(i);
        const auto held = SessionLock::take(owlery);
        if (!held) continue;
        (void)remember_session(*held, owlery, sid(key), "owl-" + key);
      }
      // Forgetting the first line of each thread, beside the others' writes.
      forget_session_key(owlery, sid("s" + std::to_string(t) + "-0"));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string text = read_text(cache());
  EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), kThreads * (kEach - 1));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(lookup_session(owlery, sid("s" + std::to_string(t) + "-0")), std::nullopt);
    const std::string last = "s" + std::to_string(t) + "-" + std::to_string(kEach - 1);
    EXPECT_EQ(lookup_session(owlery, sid(last)), "owl-" + last);
  }
}

TEST_F(SessionCacheTest, ALockHeldElsewhereIsWaitedForThenTaken) {
  const Owlery owlery(home_.owlery());
  fs::create_directories(home_.owlery());
  auto first = std::make_optional(SessionLock::take(owlery));
  ASSERT_TRUE(*first);
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    released = true;
    first.reset();
  });
  const auto second = SessionLock::take(owlery);
  EXPECT_TRUE(second);
  EXPECT_TRUE(released);
  holder.join();
}

}  // namespace
}  // namespace kiv
