// The portable half of loopback listening: which addresses are loopback.
#include "common/platform/tcp_listener.h"

namespace kiv::platform {

bool is_loopback(const SocketAddress& address) {
  if (!address.ipv6) return address.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (address.bytes[i] != 0) return false;
  }
  return address.bytes[15] == 1;
}

}  // namespace kiv::platform
