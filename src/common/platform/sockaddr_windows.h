// SocketAddress and Winsock's sockaddr, and Winsock's start, for the Windows
// socket sources only (the platform's and the tests' loopback listeners):
// the system's headers, then the shared conversions.
#pragma once

#include "common/platform/socket.h"
#include "common/platform/win32.h"

namespace kiv::platform {

using SockaddrLength = int;

// Starts Winsock once per process; 0, or the first start's error each time.
int winsock_error();

// Switches the socket between blocking and non-blocking calls.
bool set_nonblocking(SOCKET socket, bool on);

}  // namespace kiv::platform

#include "common/platform/sockaddr.h"
