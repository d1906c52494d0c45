// Fuzz target for the frame builder. The first byte gives the sender's
// length (modulo 64), the sender follows, the rest is the body. The frame is
// its 4-byte big-endian length and then the text, the length always equals
// the text's size, and the text is the reply line (for a sender) and the
// body, each ended by a line feed. The length prefix of any size below 2^32
// spells that size, and no larger size gets one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "owl/send.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = kiv::fuzz::as_text(data, size).substr(1);
  const std::size_t sender_size = std::min<std::size_t>(data[0] % 64, input.size());
  const std::string_view sender = input.substr(0, sender_size);
  const std::string_view body = input.substr(sender_size);

  const std::string text = kiv::message_frame_text(sender, body);
  const std::string wanted =
      sender.empty() ? std::string(body) + '\n'
                     : "__REPLY_TO__:" + std::string(sender) + '\n' + std::string(body) + '\n';
  FUZZ_CHECK(text == wanted);

  const auto frame = kiv::message_frame(sender, body);
  FUZZ_CHECK(frame.has_value());
  FUZZ_CHECK(frame->size() >= 4);
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < 4; ++i)
    length = (length << 8) | static_cast<unsigned char>((*frame)[i]);
  FUZZ_CHECK(length == frame->size() - 4);
  FUZZ_CHECK(frame->substr(4) == text);

  // The first eight bytes, as a size of any magnitude.
  std::uint64_t any_size = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) {
    any_size = (any_size << 8) | data[i];
  }
  any_size >>= (size % 4) * 8;  // small sizes too
  const auto prefix = kiv::frame_length_prefix(any_size);
  FUZZ_CHECK(prefix.has_value() == (any_size <= 0xFFFFFFFFu));
  if (prefix) {
    std::uint64_t spelled = 0;
    for (unsigned char byte : *prefix) spelled = (spelled << 8) | byte;
    FUZZ_CHECK(spelled == any_size);
  }
  return 0;
}
