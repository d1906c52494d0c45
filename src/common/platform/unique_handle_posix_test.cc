// Tests of UniqueHandle, once for every instantiation the system uses: each
// real handle must be closed exactly when its owner lets go of it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

#include "common/platform/socket.h"
#include "common/platform/unique_fd.h"

namespace kiv::platform {
namespace {

// Whether `value` still names an open descriptor of this process.
bool is_open(long long value) { return ::fcntl(static_cast<int>(value), F_GETFD) != -1; }

struct FdKind {
  using Owner = UniqueFd;
  static Owner make() { return Owner(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }
};

struct SocketKind {
  using Owner = UniqueSocket;
  static Owner make() { return Owner(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }
};

template <class Kind>
class UniqueHandleTest : public ::testing::Test {};

using Kinds = ::testing::Types<FdKind, SocketKind>;
TYPED_TEST_SUITE(UniqueHandleTest, Kinds);

TYPED_TEST(UniqueHandleTest, DestructionCloses) {
  long long value = -1;
  {
    auto owner = TypeParam::make();
    ASSERT_TRUE(owner.valid());
    value = owner.get();
    EXPECT_TRUE(is_open(value));
  }
  EXPECT_FALSE(is_open(value));
}

TYPED_TEST(UniqueHandleTest, MoveConstructionTransfersWithoutClosing) {
  auto source = TypeParam::make();
  ASSERT_TRUE(source.valid());
  const auto value = source.get();
  auto target(std::move(source));
  EXPECT_FALSE(source.valid());
  EXPECT_EQ(target.get(), value);
  EXPECT_TRUE(is_open(value));
}

TYPED_TEST(UniqueHandleTest, MoveAssignmentClosesTheOldValue) {
  auto target = TypeParam::make();
  auto source = TypeParam::make();
  ASSERT_TRUE(target.valid() && source.valid());
  const auto old_value = target.get();
  const auto new_value = source.get();
  target = std::move(source);
  EXPECT_FALSE(is_open(old_value));
  EXPECT_TRUE(is_open(new_value));
  EXPECT_EQ(target.get(), new_value);
  EXPECT_FALSE(source.valid());
  auto& alias = target;
  target = std::move(alias);  // a self-move keeps the handle
  EXPECT_TRUE(is_open(new_value));
}

TYPED_TEST(UniqueHandleTest, ReleaseKeepsOpenAndResetCloses) {
  auto owner = TypeParam::make();
  ASSERT_TRUE(owner.valid());
  const auto released = owner.release();
  EXPECT_FALSE(owner.valid());
  EXPECT_TRUE(is_open(released));
  owner.reset(released);
  owner.reset();
  EXPECT_FALSE(is_open(released));
  EXPECT_FALSE(owner.valid());
}

}  // namespace
}  // namespace kiv::platform
