// The portable half of stop signals: ownership moves between instances, and
// each system's release() puts the previous handling back exactly once.
#include "common/platform/stop_signals.h"

#include <utility>

namespace kiv::platform {

StopSignals::StopSignals(StopSignals&& other) noexcept
    : wake_(std::exchange(other.wake_, kInvalid)) {}

StopSignals& StopSignals::operator=(StopSignals&& other) noexcept {
  if (this != &other) {
    release();
    wake_ = std::exchange(other.wake_, kInvalid);
  }
  return *this;
}

StopSignals::~StopSignals() { release(); }

}  // namespace kiv::platform
