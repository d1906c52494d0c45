// Native names that are not UTF-8, which only POSIX file systems hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/platform/file_names.h"

namespace kiv::platform {
namespace {

TEST(FileNamesTest, InvalidNativeNameComesOutRepaired) {
  const std::filesystem::path name(std::string("owl\xFF\xC3"));
  // Each invalid byte becomes one U+FFFD.
  EXPECT_EQ(lossy_name(name), "owl\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kiv::platform
