// The token file on POSIX: private whatever the umask, and a link at its
// name is refused, leaving what it points at untouched.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/owlery/names.h"
#include "owl/ui/token.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class UiTokenPosix : public testing::HomeTest {};

TEST_F(UiTokenPosix, PrivateAndNeverThroughALink) {
  const mode_t old_mask = ::umask(0);
  auto token = ui_token(home_.home(), false);
  ::umask(old_mask);
  ASSERT_TRUE(token) << token.error();
  struct stat info {};
  ASSERT_EQ(::stat(names::ui_token(home_.home()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const fs::path target = home_.root() / "elsewhere";
  testing::write_text(target, "untouched");
  fs::remove(names::ui_token(home_.home()));
  fs::create_symlink(target, names::ui_token(home_.home()));
  for (const bool renew : {false, true}) {
    SCOPED_TRACE(renew);
    EXPECT_FALSE(ui_token(home_.home(), renew));
    EXPECT_EQ(testing::read_text(target), "untouched");
  }
}

}  // namespace
}  // namespace kiv
