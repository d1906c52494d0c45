// SocketAddress and the system's sockaddr on POSIX, for the POSIX socket
// sources only (the platform's and the tests' loopback listeners): the
// system's headers, then the shared conversions.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kiv::platform {
using SockaddrLength = socklen_t;
}  // namespace kiv::platform

#include "common/platform/sockaddr.h"
