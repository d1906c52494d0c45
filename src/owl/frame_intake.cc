// Frames arriving on many connections at once: cutting each stream into
// frames, and admitting the long ones into a shared budget of memory.
#include "owl/frame_intake.h"

#include <algorithm>
#include <utility>

#include "common/text/text.h"

namespace kiv {
namespace {

// "10 s", "0.5 s": a limit as a person reads it.
std::string seconds_text(std::chrono::milliseconds limit) {
  std::string text = std::to_string(limit.count() / 1000);
  if (const auto rest = limit.count() % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + " s";
}

}  // namespace

FrameReader::Fed FrameReader::feed(std::string_view bytes) {
  Fed fed;
  while (!broken_ && !bytes.empty()) {
    if (!expected_) {
      const std::size_t take = std::min(bytes.size(), 4 - header_.size());
      header_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (header_.size() < 4) break;
      std::uint32_t length = 0;
      for (unsigned char c : header_) length = (length << 8) | c;
      header_.clear();
      if (length > limit_) {
        broken_ = true;
        fed.problem = "a frame of " + std::to_string(length) +
                      " bytes is longer than the limit of " + std::to_string(limit_) + " bytes";
        break;
      }
      expected_ = length;
      text_.clear();
    }
    const std::size_t take = std::min<std::size_t>(bytes.size(), *expected_ - text_.size());
    // Exactly the announced length, once: growing by appends would double
    // the buffer on the way and hold up to twice the frame.
    if (take > 0 && text_.empty()) text_.reserve(*expected_);
    text_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (text_.size() < *expected_) break;
    expected_.reset();
    if (!is_valid_utf8(text_)) {
      broken_ = true;
      fed.problem = "a frame of " + std::to_string(text_.size()) + " bytes is not UTF-8 text";
      break;
    }
    fed.texts.push_back(std::move(text_));
    text_ = std::string();
  }
  return fed;
}

std::size_t FrameReader::wanted() const {
  if (broken_) return 0;
  if (!expected_) return 4 - header_.size();
  return *expected_ - text_.size();
}

std::optional<std::string> FrameReader::unfinished() const {
  if (broken_) return std::nullopt;
  if (!header_.empty()) {
    return "the connection closed inside a frame's length (" + std::to_string(header_.size()) +
           " of 4 bytes)";
  }
  if (expected_) {
    return "the connection closed inside a frame (" + std::to_string(text_.size()) + " of " +
           std::to_string(*expected_) + " bytes)";
  }
  return std::nullopt;
}

FrameIntake::FrameIntake(const FrameLimits& limits)
    : limits_(limits),
      longest_(static_cast<std::uint32_t>(std::min<std::size_t>(
          kMaxFrameBytes,
          std::max<std::size_t>(limits.buffered_bytes, limits.small_frame_bytes)))) {}

FrameIntake::Stream& FrameIntake::stream(std::uint64_t id, Clock::time_point now) {
  return streams_.try_emplace(id, longest_, now).first->second;
}

platform::ConnectionTurn FrameIntake::turn(std::uint64_t id, Clock::time_point now) {
  const Stream& s = stream(id, now);
  platform::ConnectionTurn turn;
  // A waiting frame's bytes stay with the system: reading them would hold
  // what the budget has no room for.
  if (s.waiting_since) {
    turn.read_at_most = 0;
    return turn;
  }
  // No more than the frame in progress needs, so that no byte of the next
  // frame is held before that frame is admitted.
  turn.read_at_most = s.reader.wanted();
  if (s.reader.between_frames()) {
    turn.idle_since = s.idle_since;
    turn.deadline = s.idle_since + limits_.idle_close;
  } else {
    turn.deadline = s.frame_started + limits_.frame_deadline;
  }
  return turn;
}

FrameReader::Fed FrameIntake::feed(std::uint64_t id, std::string_view bytes,
                                   Clock::time_point now) {
  Stream& s = stream(id, now);
  FrameReader::Fed fed;
  // Piece by piece as the reader wants them, so that each frame's length is
  // known, and its room settled, before any of its text is taken.
  while (!bytes.empty() && !fed.problem) {
    const std::size_t piece = std::min(bytes.size(), s.reader.wanted());
    if (piece == 0) break;
    if (s.reader.between_frames()) s.frame_started = now;
    const bool length_known = s.reader.announced().has_value();
    FrameReader::Fed part = s.reader.feed(bytes.substr(0, piece));
    bytes.remove_prefix(piece);
    fed.problem = std::move(part.problem);
    if (!part.texts.empty()) {
      for (std::string& text : part.texts) fed.texts.push_back(std::move(text));
      release(id, s);
      s.idle_since = now;
      admit_waiters(now);
    } else if (!length_known && s.reader.announced()) {
      frame_announced(id, s, now);
    }
  }
  return fed;
}

std::optional<std::string> FrameIntake::end(std::uint64_t id, platform::ConnectionEnd end,
                                            Clock::time_point now) {
  const auto found = streams_.find(id);
  if (found == streams_.end()) return std::nullopt;
  const FrameReader& reader = found->second.reader;
  std::optional<std::string> report;
  // A frame cut short by the peer, or too slow, is reported; one cut short
  // by our own stop or drop is not news, nor is an idle connection closed.
  if (end == platform::ConnectionEnd::PeerClosed || end == platform::ConnectionEnd::Failed) {
    report = reader.unfinished();
  } else if (end == platform::ConnectionEnd::TimedOut && !reader.between_frames()) {
    const std::string within = " was not complete within " + seconds_text(limits_.frame_deadline);
    if (const auto length = reader.announced()) {
      report = "a frame" + within + " (" + std::to_string(reader.held()) + " of " +
               std::to_string(*length) + " bytes)";
    } else {
      report = "a frame's length" + within + " (" + std::to_string(reader.held()) + " of 4 bytes)";
    }
  }
  release(id, found->second);
  streams_.erase(found);
  admit_waiters(now);
  return report;
}

void FrameIntake::frame_announced(std::uint64_t id, Stream& s, Clock::time_point now) {
  const std::uint32_t length = *s.reader.announced();
  if (length <= limits_.small_frame_bytes) return;
  s.waiting_since = now;
  s.arrival = ++arrivals_;
  waiting_.emplace(length, s.arrival, id);
  admit_waiters(now);
}

void FrameIntake::admit_waiters(Clock::time_point now) {
  // The shortest first: when it does not fit, no longer one does.
  while (!waiting_.empty()) {
    const auto [length, arrival, id] = *waiting_.begin();
    if (length > limits_.buffered_bytes - std::min(buffered_, limits_.buffered_bytes)) return;
    waiting_.erase(waiting_.begin());
    Stream& s = streams_.at(id);
    buffered_ += length;
    s.room = length;
    s.frame_started += now - *s.waiting_since;
    s.waiting_since.reset();
  }
}

void FrameIntake::release(std::uint64_t id, Stream& s) {
  if (s.waiting_since) {
    waiting_.erase({*s.reader.announced(), s.arrival, id});
    s.waiting_since.reset();
  }
  buffered_ -= s.room;
  s.room = 0;
}

}  // namespace kiv
