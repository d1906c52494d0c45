// Conversions between SocketAddress and Winsock's sockaddr, and Winsock's
// start, shared by the Windows socket sources only (defined in
// socket_windows.cc).
#pragma once

#include <optional>

#include "common/platform/socket.h"
#include "common/platform/win32.h"

namespace kiv::platform {

// Starts Winsock once per process; 0, or the first start's error each time.
int winsock_error();

// The sockaddr form of `address`; returns its length.
int to_sockaddr(const SocketAddress& address, sockaddr_storage& storage);

// The SocketAddress of an AF_INET or AF_INET6 sockaddr; nothing for others.
std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& storage);

// Switches the socket between blocking and non-blocking calls.
bool set_nonblocking(SOCKET socket, bool on);

}  // namespace kiv::platform
