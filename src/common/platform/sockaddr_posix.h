// Conversions between SocketAddress and the system's sockaddr, shared by the
// POSIX socket sources only (defined in socket_posix.cc).
#pragma once

#include <sys/socket.h>

#include "common/platform/socket.h"

namespace kiv::platform {

// The sockaddr form of `address`; returns its length.
socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& storage);

// The SocketAddress of an AF_INET or AF_INET6 sockaddr; nothing for others.
std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& storage);

}  // namespace kiv::platform
