// Fuzz target for the numeric socket-address parser, against the system's
// own inet_pton for the address part. An input is accepted exactly when it
// is "IPv4:port" or "[IPv6]:port" or "[IPv6%scope]:port" with an address
// inet_pton takes whole, a decimal scope up to 4294967295 and a decimal port
// up to 65535; the parsed bytes, scope and port are the ones written.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/socket.h"
#include "fuzz_check.h"

namespace {

// Digits only, not empty, at most `max`; leading zeros count for nothing.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// What inet_pton makes of `host`; an embedded NUL would cut the text short
// for it, so such a host is no address.
bool system_parse(int family, std::string_view host, unsigned char* bytes) {
  if (host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  return inet_pton(family, text.c_str(), bytes) == 1;
}

std::optional<kiv::platform::SocketAddress> expected(std::string_view text) {
  kiv::platform::SocketAddress address;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
      const auto scope = decimal(host.substr(percent + 1), 0xFFFFFFFFu);
      if (!scope) return std::nullopt;
      address.scope_id = static_cast<std::uint32_t>(*scope);
      host = host.substr(0, percent);
    }
    if (!system_parse(AF_INET6, host, address.bytes)) return std::nullopt;
    address.ipv6 = true;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!system_parse(AF_INET, host, address.bytes)) return std::nullopt;
  }
  const auto number = decimal(port, 65535);
  if (!number) return std::nullopt;
  address.port = static_cast<std::uint16_t>(*number);
  return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kiv::fuzz::as_text(data, size);
  const auto parsed = kiv::platform::parse_socket_address(text);
  const auto wanted = expected(text);
  FUZZ_CHECK(parsed.has_value() == wanted.has_value());
  if (!parsed) return 0;
  FUZZ_CHECK(parsed->ipv6 == wanted->ipv6);
  FUZZ_CHECK(std::memcmp(parsed->bytes, wanted->bytes, sizeof parsed->bytes) == 0);
  FUZZ_CHECK(parsed->scope_id == wanted->scope_id);
  FUZZ_CHECK(parsed->port == wanted->port);
  return 0;
}
