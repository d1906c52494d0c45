// Tests of the lossy UTF-8 text of native names and paths.
#include "common/platform/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::platform {
namespace {

TEST(FileNamesTest, NamesRoundTripThroughUtf8) {
  const std::string names[] = {"bob", "caf\xC3\xA9", "\xF0\x9F\xA6\x89 owl", "a b"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto path = path_from_utf8(name);
    EXPECT_EQ(lossy_name(path), name);
    EXPECT_EQ(display_path(path), name);
  }
}

TEST(FileNamesTest, WholePathKeepsItsSeparators) {
  const auto path = path_from_utf8("/tmp/caf\xC3\xA9/owl");
  EXPECT_EQ(path.filename(), path_from_utf8("owl"));
  EXPECT_EQ(display_path(path), "/tmp/caf\xC3\xA9/owl");
}

}  // namespace
}  // namespace kiv::platform
