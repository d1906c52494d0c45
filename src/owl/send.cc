// The send command: classify the target, trim the body, deliver over TCP to
// a registered listener or into the target's spool.
#include "owl/send.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "common/owlery/liveness.h"
#include "common/owlery/owlery.h"
#include "common/platform/file_system.h"
#include "common/registry/registration.h"
#include "common/registry/registry.h"
#include "common/spool/spool.h"
#include "common/text/text.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 2000ms;
// A listener that accepts and then stops reading would hold the send for
// ever; a write that gets nowhere for this long fails, and the message goes
// to the spool.
constexpr auto kWriteStallLimit = 5000ms;
// How long a send waits after its frame for the listener's end of stream
// (for a frame under 1 MiB; see peer_close_wait).
// Ours answers within one turn of its loop, well under a millisecond on an
// idle machine; 2 seconds leave a loaded one ample room, and cost a listener
// that never closes no more than the connect may already take. A listener
// still open at the end has not read the frame, and the message is spooled.
constexpr auto kPeerCloseLimit = 2000ms;
// The test seam's limit in milliseconds; negative: kPeerCloseLimit.
std::atomic<std::int64_t> peer_close_limit_ms{-1};

std::chrono::milliseconds peer_close_limit() {
  const std::int64_t set = peer_close_limit_ms.load(std::memory_order_relaxed);
  return set < 0 ? kPeerCloseLimit : std::chrono::milliseconds(set);
}

// The test seams' limits in milliseconds; negative: the constants above.
std::atomic<std::int64_t> connect_limit_ms{-1};
std::atomic<std::int64_t> write_stall_limit_ms{-1};

std::chrono::milliseconds limit_or(const std::atomic<std::int64_t>& set,
                                   std::chrono::milliseconds otherwise) {
  const std::int64_t value = set.load(std::memory_order_relaxed);
  return value < 0 ? otherwise : std::chrono::milliseconds(value);
}

void store_limit(std::atomic<std::int64_t>& into, std::optional<std::chrono::milliseconds> limit) {
  into.store(limit ? std::max<std::int64_t>(0, limit->count()) : -1, std::memory_order_relaxed);
}

// The wait for the end of a frame of `text_size` bytes. The listener ends
// its side only once it has handed the message on, and checking and
// printing a long one takes a while (16 MiB, a few seconds in a debug build
// on a loaded machine): a second more for each whole MiB keeps a long
// message that was read from going to the spool as well.
std::chrono::milliseconds peer_close_wait(std::uint64_t text_size) {
  return peer_close_limit() + std::chrono::seconds(text_size >> 20);
}

std::uint64_t frame_text_size(std::string_view sender, std::string_view body) {
  return (sender.empty() ? 0 : kReplyTo.size() + sender.size() + 1) +
         static_cast<std::uint64_t>(body.size()) + 1;
}

// Appends the frame text: the "__REPLY_TO__:" line when there is a sender,
// then the body and a line feed.
void append_frame_text(std::string& out, std::string_view sender, std::string_view body) {
  out.reserve(out.size() + static_cast<std::size_t>(frame_text_size(sender, body)));
  if (!sender.empty()) {
    out += kReplyTo;
    out += sender;
    out += '\n';
  }
  out += body;
  out += '\n';
}

std::string not_delivered(std::string_view target, std::string_view cause) {
  std::string text = "message to ";
  text += target;
  text += " was not delivered: ";
  text += cause;
  return text;
}

Result<void> spool(const Perch& target, std::string_view sender, std::string_view body) {
  auto stored = enqueue_message(target, sender, body);
  if (stored) return {};
  return Err{not_delivered(target.id(), stored.error().text())};
}

// True when the listener at `address_text` took the frame whole: it was
// written, and the listener did not reset the connection before its end of
// stream (or within the wait for it).
bool send_direct(const std::string& address_text, std::string_view sender, std::string_view body) {
  auto address = platform::parse_socket_address(address_text);
  if (!address) return false;
  auto stream = platform::connect_tcp(*address, limit_or(connect_limit_ms, kConnectLimit));
  if (!stream) return false;
  if (!write_message_frame(*stream, sender, body)) return false;
  // A listener that read the frame ends its side as we end ours; one killed
  // with it unread resets the connection. One that has not ended by the
  // deadline has not read it yet (its frame budget full, its output
  // stalled) and may never: the message goes to the spool, and the reset
  // tells the listener, should it read the frame later, to leave it there.
  if (stream->finish_sending(peer_close_wait(frame_text_size(sender, body))) ==
      platform::PeerEnd::Closed) {
    stream->close();
    return true;
  }
  stream->close_with_reset();
  return false;
}

// Delivers an already trimmed, non-empty body to the perch's owl.
Result<void> deliver_to(const Owlery& owlery, const Perch& target, std::string_view sender,
                        std::string_view body) {
  // One lookup gives the address and whose it is.
  if (const auto row = agent_row(target.id(), owlery); row && row->address) {
    // A row whose process is gone, or whose pid a later process bears, is
    // stale: whoever holds its port now is not the target, and connecting
    // would hand the message to them.
    if (row->pid && !agent_alive(*row->pid, row->started)) {
      (void)unregister_agent(target.id(), *row->pid, owlery);
    } else if (send_direct(*row->address, sender, body)) {
      return {};
    }
  }
  // Not registered, not reachable, or the write broke off or was reset: the
  // listener may have part or all of the frame, and the spool gets the
  // message as well.
  return spool(target, sender, body);
}

}  // namespace

Result<SendOutcome> send_result(std::string_view target, std::string_view sender,
                                std::string_view body) {
  // The owlery first, whatever the id: it creates the home and owlery. Then
  // the ready marker and liveness, then the perch directory.
  const Owlery owlery = Owlery::resolve();
  const auto perch = Perch::named(owlery, target);
  const bool live = perch && perch_is_live(*perch);
  if (!live && !(perch && platform::exists(perch->dir()))) {
    return SendOutcome{std::string(target), SendStatus::NoPerch, false};
  }
  const std::string_view trimmed = trim_white_space(body);
  if (trimmed.empty()) return SendOutcome{std::string(target), SendStatus::EmptyMessage, false};

  if (auto delivered = deliver_to(owlery, *perch, sender, trimmed); !delivered) {
    return error_of(std::move(delivered));
  }
  if (live) return SendOutcome{std::string(target), SendStatus::Sent, false};
  return SendOutcome{std::string(target), SendStatus::Queued, true};
}

Result<void> deliver(std::string_view target, std::string_view sender, std::string_view body) {
  const Owlery owlery = Owlery::resolve();
  const auto perch = Perch::named(owlery, target);
  if (!perch) return Err{not_delivered(target, "Invalid perch id")};
  return deliver_to(owlery, *perch, sender, body);
}

std::string message_frame_text(std::string_view sender, std::string_view body) {
  std::string text;
  append_frame_text(text, sender, body);
  return text;
}

std::optional<std::array<unsigned char, 4>> frame_length_prefix(std::uint64_t text_size) {
  if (text_size > 0xFFFFFFFFu) return std::nullopt;
  return std::array<unsigned char, 4>{
      static_cast<unsigned char>(text_size >> 24), static_cast<unsigned char>(text_size >> 16),
      static_cast<unsigned char>(text_size >> 8), static_cast<unsigned char>(text_size)};
}

std::optional<std::string> message_frame(std::string_view sender, std::string_view body) {
  const auto prefix = frame_length_prefix(frame_text_size(sender, body));
  if (!prefix) return std::nullopt;
  std::string frame(reinterpret_cast<const char*>(prefix->data()), prefix->size());
  append_frame_text(frame, sender, body);
  return frame;
}

void set_peer_close_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
  peer_close_limit_ms.store(limit ? std::max<std::int64_t>(0, limit->count()) : -1,
                            std::memory_order_relaxed);
}

void set_connect_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
  store_limit(connect_limit_ms, limit);
}

void set_write_stall_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
  store_limit(write_stall_limit_ms, limit);
}

Result<void> write_message_frame(platform::TcpStream& stream, std::string_view sender,
                                 std::string_view body) {
  const auto frame = message_frame(sender, body);
  if (!frame) {
    return Err{"message of " + std::to_string(frame_text_size(sender, body)) +
               " bytes is too long for a frame"};
  }
  // Length and text go out of one buffer: the bytes on the wire are the
  // same as two writes, and a small frame leaves in one segment instead of
  // its text waiting on the acknowledgement of the 4-byte length.
  if (auto written = stream.write_all(frame->data(), frame->size(),
                                      limit_or(write_stall_limit_ms, kWriteStallLimit));
      !written) {
    return Err{std::move(written).error().text};
  }
  return {};
}

}  // namespace kiv
