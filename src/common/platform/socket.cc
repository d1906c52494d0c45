// Numeric socket addresses, the same on every system: the text rules are
// checked and written here; only the IPv6 form goes to the system's parser,
// and only the host's text comes from the system's writer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/socket.h"
#include "common/text/text.h"

namespace kiv::platform {
namespace {

// Four dot-separated decimal octets of one to three digits, no leading
// zeros, each at most 255, stored in `bytes`. Checked here because the
// system parsers' acceptance of other forms differs between C libraries.
bool parse_strict_ipv4(std::string_view text, unsigned char (&bytes)[16]) {
  int octets = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    const auto octet = parse_decimal(part, 255);
    if (!octet || octets == 4) return false;
    bytes[octets++] = static_cast<unsigned char>(*octet);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return octets == 4;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto port = parse_decimal(text, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The system's parser reads up to a NUL byte, which would cut the host
  // short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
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
      address.scope_id = static_cast<std::uint32_t>(*scope);
      host = host.substr(0, percent);
    }
    if (host.empty() || !parse_ipv6_host(std::string(host), address.bytes)) return std::nullopt;
    auto parsed_port = parse_port(port);
    if (!parsed_port) return std::nullopt;
    address.ipv6 = true;
    address.port = *parsed_port;
    return address;
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!parse_strict_ipv4(text.substr(0, colon), address.bytes)) return std::nullopt;
  auto parsed_port = parse_port(text.substr(colon + 1));
  if (!parsed_port) return std::nullopt;
  address.port = *parsed_port;
  return address;
}

std::string format_socket_address(const SocketAddress& address) {
  std::string out;
  if (address.ipv6) out += '[';
  out += format_ip_host(address);
  if (address.ipv6 && address.scope_id != 0) out += '%' + std::to_string(address.scope_id);
  if (address.ipv6) out += ']';
  out += ':';
  out += std::to_string(address.port);
  return out;
}

}  // namespace kiv::platform
