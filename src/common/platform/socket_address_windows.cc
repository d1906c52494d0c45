// The numeric socket-address parser for the Windows build, with Winsock's
// inet_pton. (Shared with POSIX once the portable parser leaves
// socket_posix.cc.)
#include <string>

#include "common/platform/socket.h"
#include "common/platform/win32.h"

namespace kiv::platform {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only (no sign, no blank), at most `max`. Leading zeros are
// allowed, as the standard socket-address parsers allow them in ports.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Four dot-separated decimal octets of one to three digits, no leading
// zeros, each at most 255. Checked here because inet_pton's acceptance of
// such forms differs between C libraries.
bool is_strict_ipv4(std::string_view text) {
  int octets = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    if (!parse_decimal(part, 255)) return false;
    ++octets;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return octets == 4;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto port = parse_decimal(text, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress address;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = text.substr(1, close - 1);
    std::string_view port = text.substr(close + 2);
    // A numeric scope id may follow the address: "[fe80::1%2]:80".
    if (std::size_t percent = host.find('%'); percent != std::string_view::npos) {
      auto scope = parse_decimal(host.substr(percent + 1), 0xFFFFFFFFu);
      if (!scope) return std::nullopt;
      address.scope_id = *scope;
      host = host.substr(0, percent);
    }
    if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    std::string host_text(host);
    if (inet_pton(AF_INET6, host_text.c_str(), address.bytes) != 1) return std::nullopt;
    auto parsed_port = parse_port(port);
    if (!parsed_port) return std::nullopt;
    address.ipv6 = true;
    address.port = *parsed_port;
    return address;
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (!is_strict_ipv4(host)) return std::nullopt;
  std::string host_text(host);
  if (inet_pton(AF_INET, host_text.c_str(), address.bytes) != 1) return std::nullopt;
  auto parsed_port = parse_port(text.substr(colon + 1));
  if (!parsed_port) return std::nullopt;
  address.port = *parsed_port;
  return address;
}

}  // namespace kiv::platform
