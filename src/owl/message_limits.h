// The sizes a message and its sender may have, shared by the sending and the
// receiving side so that every frame one can build the other takes, and the
// rule for what a sender may hold.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The longest message owl takes, in bytes. Far beyond any message between
// sessions, far below what SQLite (10^9 bytes) and a frame (4 GiB) hold, and
// small enough that the copies a send makes of it stay harmless.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{16} << 20;

// The longest sender id, in bytes: more than any id a person types, and
// small beside a message.
inline constexpr std::size_t kMaxSenderBytes = 4096;

// A frame's first line names its sender after this prefix.
inline constexpr std::string_view kReplyTo = "__REPLY_TO__:";

// The longest frame text a send can build: the "__REPLY_TO__:" line with the
// longest sender, the longest body and its line feed. A listener takes every
// frame up to this size.
inline constexpr std::size_t kMaxFrameTextBytes =
    kReplyTo.size() + kMaxSenderBytes + 1 + kMaxBodyBytes + 1;

// Why `sender` cannot name the sender of a frame, or nothing when it can:
// the rule of new owl ids (new_owl_id_refusal: a control character such as
// a line feed would end the "__REPLY_TO__:" line early and move the rest
// into the body), and a sender over kMaxSenderBytes would make a frame no
// listener takes. The empty sender (anonymous) is fine.
std::optional<std::string> sender_refusal(std::string_view sender);

}  // namespace kiv
