// The listener's pure parts: splitting a frame into sender and body, and the
// metadata it writes.
#include "owl/listen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/owlery/info_json.h"
#include "common/platform/socket.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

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
  // Ids that no new owl may take, by the one rule of new ids.
  for (const std::string id :
       {".registry", ".session-cache", "-shm", "api\n[owl] forged", "a\x1b"}) {
    SCOPED_TRACE(id);
    const auto result = listen_until_stopped(id, *address, events);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().rfind("cannot be an owl: ", 0), 0u) << result.error();
    EXPECT_TRUE(std::filesystem::is_empty(home_.home()));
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
