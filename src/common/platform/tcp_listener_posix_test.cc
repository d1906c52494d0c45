// How many connections a listener may hold under the process's limit on
// open descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>

#include "common/platform/tcp_listener.h"

namespace kiv::platform {
namespace {

// Puts the soft descriptor limit at `soft` for the owner's lifetime.
class ScopedDescriptorLimit final {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ok_ && soft <= saved_.rlim_max && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// A reserve of 64 descriptors is kept back; under a limit below twice that,
// half the limit goes to connections, so that a small limit never leaves
// none, nor a count that wrapped below zero.
TEST(ConnectionCapacity, FollowsTheDescriptorLimit) {
  const struct {
    const char* name;
    rlim_t soft;
    std::size_t capacity;
  } cases[] = {
      {"tiny", 3, 1},
      {"below_the_reserve", 40, 20},
      {"at_the_reserve", 64, 32},
      {"just_above_it", 65, 32},
      {"below_twice_it", 127, 63},
      {"twice_the_reserve", 128, 64},
      {"the_usual_soft_limit", 1024, 960},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDescriptorLimit limit(c.soft);
    if (!limit.ok()) GTEST_SKIP() << "cannot set the descriptor limit to " << c.soft;
    EXPECT_EQ(connection_capacity(), c.capacity);
  }
}

}  // namespace
}  // namespace kiv::platform
