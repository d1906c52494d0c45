// Frames arriving on many connections at once, within bounds: what one
// connection's byte stream holds (FrameReader), and how much memory and time
// the frames of all of them may take together (FrameIntake).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/platform/tcp_listener.h"
#include "owl/message_limits.h"

namespace kiv {

// The longest frame text a listener takes: every frame a send can build. A
// frame that announces more is dropped before any of it is buffered.
inline constexpr std::uint32_t kMaxFrameBytes = kMaxFrameTextBytes;

// Cuts the byte stream of one connection into frames (4-byte big-endian
// length, then that many bytes of UTF-8 text).
class FrameReader final {
 public:
  explicit FrameReader(std::uint32_t limit = kMaxFrameBytes) : limit_(limit) {}

  // What one feed yielded: the frame texts completed by these bytes, in
  // order, and, when the stream broke, why. After a break the reader takes
  // nothing more (the connection is to be closed).
  struct Fed {
    std::vector<std::string> texts;
    std::optional<std::string> problem;
  };
  // Takes bytes in pieces of any size. A frame's text is given room for its
  // whole announced length with its first byte, and never more, so that it
  // holds what it announced and nothing before the text begins.
  Fed feed(std::string_view bytes);

  // The bytes that would complete the length or the text in progress: 4
  // between frames.
  std::size_t wanted() const;
  // The length the frame in progress announced, once all of it has come.
  std::optional<std::uint32_t> announced() const { return expected_; }
  // True when no byte of a frame is held: before the first frame and after
  // each one.
  bool between_frames() const { return header_.empty() && !expected_; }
  // Bytes of the frame in progress held so far (its length included).
  std::size_t held() const { return header_.size() + text_.size(); }

  // At the end of the stream: why the last frame is incomplete, or nothing
  // when the stream ended between frames (also when it sent nothing at all).
  std::optional<std::string> unfinished() const;

 private:
  std::uint32_t limit_;
  std::string header_;
  std::optional<std::uint32_t> expected_;
  std::string text_;
  bool broken_ = false;
};

// What the frames of all connections together may hold, and for how long.
struct FrameLimits {
  // Bytes that frames longer than small_frame_bytes may hold together. A
  // frame's whole announced length counts from the moment it is admitted
  // to when it is complete; a frame that does not fit waits, unread, until
  // others have made room. A frame longer than this is dropped as too long;
  // the default takes every frame a send builds (kMaxFrameBytes) several at
  // once.
  std::size_t buffered_bytes = std::size_t{64} << 20;
  // A frame this long or shorter is admitted at once without counting, so
  // that big frames, however many, never hold up a short message.
  std::uint32_t small_frame_bytes = 64 << 10;
  // A frame must be complete this long after its first byte; time it spent
  // waiting to be admitted does not count.
  std::chrono::milliseconds frame_deadline{10000};
  // A connection with no frame in progress for this long is closed.
  std::chrono::milliseconds idle_close{10000};
};

// The frames of every open connection of one listener, read within
// `limits`: the answer serve() asks for each connection (how much to read,
// by when), and what the bytes read make. Connections are named by serve()'s
// ids. Memory held for frames stays below limits.buffered_bytes plus
// limits.small_frame_bytes for each open connection.
class FrameIntake final {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FrameIntake(const FrameLimits& limits = {});

  // What connection `id` may be read for now (serve()'s on_turn): the rest
  // of the frame's length or text, or nothing while its frame waits to be
  // admitted; the frame's deadline, or when it has been idle too long; and
  // since when it holds nothing. A connection not seen before starts idle
  // at `now`.
  platform::ConnectionTurn turn(std::uint64_t id, Clock::time_point now);

  // Bytes read from `id` (no more than turn() allowed): the frames they
  // completed and, when the stream broke, why (the connection is then to be
  // closed). Frames waiting for room are admitted as it frees, the shortest
  // first (the oldest first among equals).
  FrameReader::Fed feed(std::uint64_t id, std::string_view bytes, Clock::time_point now);

  // `id` has ended as `end` says: what to report of a frame it left
  // incomplete (cut short by the peer, or past its deadline), if anything.
  // Forgets it and gives its room to waiting frames.
  std::optional<std::string> end(std::uint64_t id, platform::ConnectionEnd end,
                                 Clock::time_point now);

  // Bytes of room that admitted frames hold now.
  std::size_t buffered() const { return buffered_; }

 private:
  struct Stream {
    explicit Stream(std::uint32_t limit, Clock::time_point now) : reader(limit), idle_since(now) {}
    FrameReader reader;
    Clock::time_point idle_since;     // when it last held nothing of a frame
    Clock::time_point frame_started;  // its first byte, moved on by time spent waiting
    std::optional<Clock::time_point> waiting_since;  // waiting for room since
    std::uint64_t arrival = 0;                       // its place among equal waiters
    std::size_t room = 0;                            // of the budget, held by its frame
  };
  // A waiting frame: its length, its place in line, its connection.
  using Waiter = std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>;

  Stream& stream(std::uint64_t id, Clock::time_point now);
  // Puts the frame whose length `s` has just read in line, or lets it in.
  void frame_announced(std::uint64_t id, Stream& s, Clock::time_point now);
  void admit_waiters(Clock::time_point now);
  // Gives back the room, or the place in line, of the frame in progress.
  void release(std::uint64_t id, Stream& s);

  FrameLimits limits_;
  std::uint32_t longest_;
  std::map<std::uint64_t, Stream> streams_;
  std::set<Waiter> waiting_;
  std::size_t buffered_ = 0;
  std::uint64_t arrivals_ = 0;
};

}  // namespace kiv
