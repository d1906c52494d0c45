// Conversions between SocketAddress and the system's sockaddr, written once:
// the POSIX and Winsock socket APIs spell these structures, fields and byte
// order calls alike. Included only through sockaddr_posix.h or
// sockaddr_windows.h, which bring the system's headers and name its length
// type SockaddrLength first.
#pragma once

#include <cstring>
#include <optional>

#include "common/platform/socket.h"

namespace kiv::platform {

// The sockaddr form of `address`; returns its length.
inline SockaddrLength to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    std::memcpy(&in6->sin6_addr, address.bytes, 16);
    in6->sin6_scope_id = address.scope_id;
    return sizeof(sockaddr_in6);
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(address.port);
  std::memcpy(&in4->sin_addr, address.bytes, 4);
  return sizeof(sockaddr_in);
}

// The SocketAddress of an AF_INET or AF_INET6 sockaddr; nothing for others.
inline std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& storage) {
  SocketAddress address;
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    address.ipv6 = true;
    std::memcpy(address.bytes, &in6->sin6_addr, 16);
    address.scope_id = in6->sin6_scope_id;
    address.port = ntohs(in6->sin6_port);
    return address;
  }
  if (storage.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
    std::memcpy(address.bytes, &in4->sin_addr, 4);
    address.port = ntohs(in4->sin_port);
    return address;
  }
  return std::nullopt;
}

}  // namespace kiv::platform
