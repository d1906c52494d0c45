// Frames of many connections at once: cutting one stream into frames however
// the bytes arrive, and reading many within a budget of memory and time.
#include "owl/frame_intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/frames.h"

namespace kiv {
namespace {

using platform::ConnectionEnd;
using std::chrono::milliseconds;
using Clock = FrameIntake::Clock;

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

// The 4-byte length alone, for frames whose text is still to come.
std::string length_of(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// What serve() does with one connection: reads as much of `bytes` as the
// intake allows, in reads of at most `piece` bytes, until it allows nothing
// or all is read. The allowances it was given, in order, and the texts.
struct Served {
  std::vector<std::size_t> allowances;
  std::vector<std::string> texts;
  std::size_t unread = 0;
};
Served serve_bytes(FrameIntake& intake, std::uint64_t id, std::string_view bytes,
                   Clock::time_point now, std::size_t piece = 65536) {
  Served served;
  for (;;) {
    const std::size_t allowed = intake.turn(id, now).read_at_most;
    served.allowances.push_back(allowed);
    const std::size_t take = std::min({allowed, bytes.size(), piece});
    if (take == 0) break;
    auto fed = intake.feed(id, bytes.substr(0, take), now);
    served.texts.insert(served.texts.end(), fed.texts.begin(), fed.texts.end());
    bytes.remove_prefix(take);
  }
  served.unread = bytes.size();
  return served;
}

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

// Never a byte of the next frame before this one is done: the length, then
// exactly the text it announced, then the next length.
TEST(FrameIntake, ReadsNoFurtherThanTheFrameInProgress) {
  struct Case {
    const char* name;
    std::string stream;
    std::size_t piece;
    std::vector<std::size_t> allowances;  // the last one is after the stream
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"two_frames",
       testing::frame_bytes("hi") + testing::frame_bytes("there"),
       65536,
       {4, 2, 4, 5, 4},
       {"hi", "there"}},
      {"empty_frame",
       testing::frame_bytes("") + testing::frame_bytes("a"),
       65536,
       {4, 4, 1, 4},
       {"", "a"}},
      {"in_small_pieces", testing::frame_bytes("abc"), 2, {4, 2, 3, 1, 4}, {"abc"}},
  };
  for (const Case& c : cases) {
    FrameIntake intake;
    const Served served = serve_bytes(intake, 1, c.stream, t0, c.piece);
    EXPECT_EQ(served.allowances, c.allowances) << c.name;
    EXPECT_EQ(served.texts, c.texts) << c.name;
    EXPECT_EQ(served.unread, 0u) << c.name;
  }
}

// Long frames share the budget: one that does not fit is not read at all
// until others make room, and then the shortest goes first, the oldest
// first among equals; short frames never wait.
TEST(FrameIntake, AdmitsLongFramesShortestFirstWithinTheBudget) {
  FrameLimits limits;
  limits.buffered_bytes = 100;
  limits.small_frame_bytes = 10;
  FrameIntake intake(limits);
  // Who may read now, of connections 1 to 6.
  auto readers = [&] {
    std::set<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= 6; ++id) {
      if (intake.turn(id, t0).read_at_most > 0) ids.insert(id);
    }
    return ids;
  };
  auto announce = [&](std::uint64_t id, std::uint32_t length) {
    serve_bytes(intake, id, length_of(length), t0);
  };
  announce(1, 60);
  announce(2, 50);  // 110 would not fit
  announce(3, 40);  // shorter, and fits: in before 2
  announce(4, 30);
  announce(5, 30);
  EXPECT_EQ(readers(), (std::set<std::uint64_t>{1, 3, 6}));  // 6 has sent nothing yet
  EXPECT_EQ(intake.buffered(), 100u);
  announce(6, 10);  // short: not counted, never waits
  EXPECT_EQ(intake.turn(6, t0).read_at_most, 10u);

  // 1 completes: its 60 go to 4 and 5 (30 each), not to 2 that came first.
  EXPECT_EQ(serve_bytes(intake, 1, std::string(60, 'a'), t0).texts.size(), 1u);
  EXPECT_EQ(readers(), (std::set<std::uint64_t>{1, 3, 4, 5, 6}));
  EXPECT_EQ(intake.buffered(), 100u);
  // Room held is what was announced, not what came: 3 holds 40 with 5 in.
  serve_bytes(intake, 3, std::string(5, 'c'), t0);
  EXPECT_EQ(intake.buffered(), 100u);
  announce(7, 11);  // just long enough to count: waits
  EXPECT_EQ(intake.turn(7, t0).read_at_most, 0u);
  // 3's peer goes: 40 free; 7 (11) is the shortest waiting and fits, 2 (50)
  // does not after it.
  EXPECT_TRUE(intake.end(3, ConnectionEnd::PeerClosed, t0));
  EXPECT_EQ(intake.turn(7, t0).read_at_most, 11u);
  EXPECT_EQ(intake.turn(2, t0).read_at_most, 0u);
  EXPECT_EQ(intake.buffered(), 71u);
  // A waiting connection that ends leaves the line; the rest go on.
  intake.end(2, ConnectionEnd::Stopped, t0);
  intake.end(4, ConnectionEnd::TimedOut, t0);
  intake.end(5, ConnectionEnd::Failed, t0);
  intake.end(7, ConnectionEnd::Dropped, t0);
  EXPECT_EQ(intake.buffered(), 0u);
  announce(8, 100);
  EXPECT_EQ(intake.turn(8, t0).read_at_most, 100u);
}

// A frame longer than the whole budget could never be admitted: it is
// dropped as too long, as one beyond any send is.
TEST(FrameIntake, AFrameLongerThanTheBudgetIsTooLong) {
  struct Case {
    const char* name;
    std::size_t budget;
    std::uint32_t length;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"fits_the_budget", 1000, 1000, false},
      {"over_the_budget", 1000, 1001, true},
      {"longest_at_the_default", FrameLimits{}.buffered_bytes, kMaxFrameBytes, false},
      {"beyond_any_send", FrameLimits{}.buffered_bytes, kMaxFrameBytes + 1, true},
  };
  for (const Case& c : cases) {
    FrameLimits limits;
    limits.buffered_bytes = c.budget;
    limits.small_frame_bytes = 10;
    FrameIntake intake(limits);
    const auto fed = intake.feed(1, length_of(c.length), t0);
    EXPECT_EQ(fed.problem.has_value(), c.dropped) << c.name;
    if (!c.dropped) {
      EXPECT_EQ(intake.turn(1, t0).read_at_most, c.length) << c.name;
    }
  }
}

// The clock of a frame starts with its first byte and stops while it waits
// for room; a connection between frames has the idle limit from the end of
// its last frame, and is idle (evictable) only then.
TEST(FrameIntake, DeadlinesCountFromTheFirstByteButNotTheWait) {
  FrameLimits limits;
  limits.buffered_bytes = 100;
  limits.small_frame_bytes = 10;
  limits.frame_deadline = milliseconds(2000);
  limits.idle_close = milliseconds(7000);
  FrameIntake intake(limits);
  const auto at = [](int ms) { return t0 + milliseconds(ms); };

  auto fresh = intake.turn(1, at(0));
  EXPECT_EQ(fresh.deadline, at(7000));
  EXPECT_EQ(fresh.idle_since, at(0));
  intake.feed(1, std::string("\0\0", 2), at(500));
  auto started = intake.turn(1, at(600));
  EXPECT_EQ(started.deadline, at(2500));
  EXPECT_FALSE(started.idle_since);
  intake.feed(1, std::string("\0\x02", 2), at(900));
  intake.feed(1, "ok", at(1000));
  auto done = intake.turn(1, at(1100));
  EXPECT_EQ(done.deadline, at(8000));
  EXPECT_EQ(done.idle_since, at(1000));

  // 2 holds all the room; 3's frame waits from 400 ms after its first byte
  // until 2 ends 5 s later: those 5 s do not count.
  intake.feed(2, length_of(100), at(0));
  intake.feed(3, std::string("\0", 1), at(1000));
  intake.feed(3, std::string("\0\0\x50", 3), at(1400));
  auto waiting = intake.turn(3, at(3000));
  EXPECT_EQ(waiting.read_at_most, 0u);
  EXPECT_FALSE(waiting.deadline);
  EXPECT_FALSE(waiting.idle_since);
  intake.end(2, ConnectionEnd::TimedOut, at(6400));
  auto admitted = intake.turn(3, at(6500));
  EXPECT_EQ(admitted.read_at_most, 80u);
  EXPECT_EQ(admitted.deadline, at(1000 + 5000 + 2000));
}

// What an ended connection leaves to report: a frame cut short by its peer
// or its deadline, never one ended by our own stop or drop or taken back by
// its sender, nor a connection that held nothing.
TEST(FrameIntake, ReportsFramesLeftIncomplete) {
  struct Case {
    const char* name;
    std::string bytes;
    ConnectionEnd end;
    const char* report;  // or nullptr
  };
  const std::string part = length_of(10) + "abc";
  const std::vector<Case> cases = {
      {"late_text", part, ConnectionEnd::TimedOut,
       "a frame was not complete within 0.5 s (3 of 10 bytes)"},
      {"late_length", std::string("\0\0", 2), ConnectionEnd::TimedOut,
       "a frame's length was not complete within 0.5 s (2 of 4 bytes)"},
      {"idle", "", ConnectionEnd::TimedOut, nullptr},
      {"idle_after_a_frame", testing::frame_bytes("hi"), ConnectionEnd::TimedOut, nullptr},
      {"evicted", "", ConnectionEnd::Evicted, nullptr},
      {"cut_by_peer", part, ConnectionEnd::PeerClosed,
       "the connection closed inside a frame (3 of 10 bytes)"},
      {"reset_by_peer", part, ConnectionEnd::Failed,
       "the connection closed inside a frame (3 of 10 bytes)"},
      {"peer_closed_between_frames", testing::frame_bytes("hi"), ConnectionEnd::PeerClosed,
       nullptr},
      {"stopped", part, ConnectionEnd::Stopped, nullptr},
      // Its sender took it back, and has stored it in the spool.
      {"withdrawn", part, ConnectionEnd::Withdrawn, nullptr},
      {"dropped", part, ConnectionEnd::Dropped, nullptr},
  };
  for (const Case& c : cases) {
    FrameLimits limits;
    limits.frame_deadline = milliseconds(500);
    FrameIntake intake(limits);
    serve_bytes(intake, 1, c.bytes, t0);
    const auto report = intake.end(1, c.end, t0);
    EXPECT_EQ(report.has_value(), c.report != nullptr) << c.name;
    if (report && c.report) {
      EXPECT_EQ(*report, c.report) << c.name;
    }
    EXPECT_FALSE(intake.end(1, c.end, t0)) << c.name << ": forgotten";
  }
}

}  // namespace
}  // namespace kiv
