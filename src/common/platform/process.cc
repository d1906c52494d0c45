// The part of the process services that is the same on every system.
#include "common/platform/process.h"

#include "common/platform/process_system.h"

namespace kiv::platform::process_system {

bool started_by(StartOrder order, UnknownStart unknown) {
  return order == StartOrder::InTime ||
         (order == StartOrder::Unknown && unknown == UnknownStart::InTime);
}

}  // namespace kiv::platform::process_system
