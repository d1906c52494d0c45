// The listener's pure parts: cutting a byte stream into frames however the
// bytes arrive, splitting a frame into sender and body, and the metadata it
// writes.
#include "owl/listen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/owlery/info_json.h"
#include "common/platform/socket.h"
#include "support/frames.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

struct Outcome {
  std::vector<std::string> texts;
  std::optional<std::string> problem;
  std::optional<std::string> unfinished;
};

// Feeds `stream` in pieces of `piece` bytes (0: all at once).
Outcome read_stream(const std::string& stream, std::size_t piece, std::uint32_t limit) {
  FrameReader reader(limit);
  Outcome outcome;
  const std::size_t step = piece == 0 ? std::max<std::size_t>(stream.size(), 1) : piece;
  for (std::size_t at = 0; at < stream.size() && !outcome.problem; at += step) {
    auto fed = reader.feed(std::string_view(stream).substr(at, step));
    outcome.texts.insert(outcome.texts.end(), fed.texts.begin(), fed.texts.end());
    outcome.problem = fed.problem;
  }
  outcome.unfinished = reader.unfinished();
  return outcome;
}

class ListenTest : public testing::HomeTest {};

// A refused id fails before anything is made: no owlery, no perch, no
// socket, and the events never fire.
TEST_F(ListenTest, RefusedIdCreatesNothing) {
  const auto address = platform::parse_socket_address("127.0.0.1:0");
  ASSERT_TRUE(address.has_value());
  ListenEvents events;
  events.on_ready = [](std::string_view) { ADD_FAILURE() << "ready"; };
  for (const std::string id : {"", "a/b", "..", "owl\xFF"}) {
    SCOPED_TRACE(id);
    const auto result = listen_until_stopped(id, *address, events);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "not a valid owl id: " + id);
    EXPECT_TRUE(std::filesystem::is_empty(home_.home()));
  }
}

TEST(FrameReader, CutsStreamsIntoFramesHoweverTheyArrive) {
  struct Case {
    const char* name;
    std::string stream;
    std::uint32_t limit;
    std::vector<std::string> texts;
    const char* problem;     // substring, or nullptr
    const char* unfinished;  // substring, or nullptr
  };
  const std::string big(1000, 'a');
  const std::vector<Case> cases = {
      {"one", testing::frame_bytes("hi\n"), kMaxFrameBytes, {"hi\n"}, nullptr, nullptr},
      {"three",
       testing::frame_bytes("a") + testing::frame_bytes("") + testing::frame_bytes(big),
       kMaxFrameBytes,
       {"a", "", big},
       nullptr,
       nullptr},
      {"nothing", "", kMaxFrameBytes, {}, nullptr, nullptr},
      {"at_the_limit", testing::frame_bytes(big), 1000, {big}, nullptr, nullptr},
      {"over_the_limit",
       testing::frame_bytes("ok") + testing::frame_bytes(big) + testing::frame_bytes("never"),
       999,
       {"ok"},
       "1000 bytes",
       nullptr},
      {"announces_4_gib",
       testing::frame_bytes("ok") + "\xFF\xFF\xFF\xFF",
       kMaxFrameBytes,
       {"ok"},
       "4294967295 bytes is longer than the limit of ",
       nullptr},
      {"not_utf8",
       testing::frame_bytes("ok") + testing::frame_bytes("\xC3\x28") +
           testing::frame_bytes("never"),
       kMaxFrameBytes,
       {"ok"},
       "not UTF-8",
       nullptr},
      {"surrogate", testing::frame_bytes("\xED\xA0\x80"), kMaxFrameBytes, {}, "not UTF-8", nullptr},
      {"cut_in_length",
       testing::frame_bytes("ok") + std::string("\0\0", 2),
       kMaxFrameBytes,
       {"ok"},
       nullptr,
       "2 of 4 bytes"},
      {"cut_in_text",
       testing::frame_bytes("ok") + testing::frame_bytes("hello").substr(0, 7),
       kMaxFrameBytes,
       {"ok"},
       nullptr,
       "3 of 5 bytes"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      const Outcome got = read_stream(c.stream, piece, c.limit);
      const std::string where = std::string(c.name) + " in pieces of " + std::to_string(piece);
      EXPECT_EQ(got.texts, c.texts) << where;
      EXPECT_EQ(got.problem.has_value(), c.problem != nullptr) << where;
      if (c.problem && got.problem) {
        EXPECT_NE(got.problem->find(c.problem), std::string::npos) << where << ": " << *got.problem;
      }
      EXPECT_EQ(got.unfinished.has_value(), c.unfinished != nullptr) << where;
      if (c.unfinished && got.unfinished) {
        EXPECT_NE(got.unfinished->find(c.unfinished), std::string::npos) << where;
      }
    }
  }
}

TEST(SplitFrameText, SenderAndBody) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> from;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"with_sender", "__REPLY_TO__:alice\nhello\n", "alice", "hello"},
      {"anonymous", "hello\n", std::nullopt, "hello"},
      {"multi_line_body", "__REPLY_TO__:a\nx\ny\n", "a", "x\ny"},
      {"only_one_line_feed_dropped", "hi\n\n", std::nullopt, "hi\n"},
      {"no_final_line_feed", "hi", std::nullopt, "hi"},
      {"sender_line_only", "__REPLY_TO__:bob", "bob", ""},
      {"marker_not_first", "x__REPLY_TO__:bob\n", std::nullopt, "x__REPLY_TO__:bob"},
      {"empty", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const ReceivedMessage got = split_frame_text(c.text);
    EXPECT_EQ(got.from, c.from) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
  }
}

TEST(ListenerInfoJson, ReadsBackAsAListenerWithoutParent) {
  const auto info =
      parse_info_json(listener_info_json("bob", 4242, "2026-12-16T07:15:00Z", new_session_id()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->owl_id, "bob");
  EXPECT_EQ(info->started, "2026-12-16T07:15:00Z");
  EXPECT_EQ(info->mode, "listen");
  EXPECT_EQ(info->pid, PidValue(std::uint32_t{4242}));
  EXPECT_EQ(info->state, OwlState::Listener);
  EXPECT_FALSE(info->parent_pid);
}

TEST(NewSessionId, FreshVersion4Uuids) {
  const std::string a = new_session_id();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, new_session_id());
}

}  // namespace
}  // namespace kiv
