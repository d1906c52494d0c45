// The directories and databases the system creates are private to their
// owner whatever the umask; directories that already exist keep their mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "common/owlery/layout.h"
#include "common/registry/registry.h"
#include "common/spool/spool.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::ScopedEnv;
using kiv::testing::TempHome;

// Sets the process's umask for the owner's lifetime.
class ScopedUmask final {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(PrivateFilesTest, CreatedDirectoriesAndDatabasesArePrivate) {
  for (const mode_t mask : {mode_t{000}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    TempHome scratch;
    // A home several levels below anything that exists: every level is new.
    const fs::path home = scratch.root() / "deep" / "home";
    ScopedEnv kiv_home("KIV_HOME", home.string());
    ScopedUmask umask(mask);

    const fs::path owlery = owlery_dir();
    (void)status_dir();
    ASSERT_TRUE(enqueue_message("bob", "", "hello", owlery).has_value());
    // Open connections keep the write-ahead companions in place.
    auto spool = open_spool("bob", owlery);
    ASSERT_TRUE(spool.has_value());
    ASSERT_TRUE(spool
                    ->execute("INSERT INTO messages (from_id, body, created_at) VALUES "
                              "('', 'x', 0)")
                    .has_value());
    auto registry = open_registry(owlery);
    ASSERT_TRUE(registry.has_value());
    ASSERT_TRUE(registry->execute("DELETE FROM agents").has_value());

    for (const fs::path& dir :
         {scratch.root() / "deep", home, owlery, home / "status", owlery / "bob"}) {
      EXPECT_EQ(mode_of(dir), mode_t{0700}) << dir;
    }
    for (const char* name : {"bob/spool.db", "bob/spool.db-wal", "bob/spool.db-shm", ".registry",
                             ".registry-wal", ".registry-shm"}) {
      const fs::path file = owlery / name;
      ASSERT_TRUE(fs::exists(file)) << file;
      EXPECT_EQ(mode_of(file) & 077, mode_t{0}) << file;
    }
  }
}

TEST(PrivateFilesTest, ExistingDirectoriesKeepTheirMode) {
  ScopedUmask umask(022);
  TempHome home;
  const fs::path perch = home.make_perch("open");
  fs::permissions(home.home(), fs::perms(0755));
  fs::permissions(home.owlery(), fs::perms(0750));
  fs::permissions(perch, fs::perms(0755));
  ASSERT_TRUE(enqueue_message("open", "", "hello", owlery_dir()).has_value());
  EXPECT_EQ(mode_of(home.home()), mode_t{0755});
  EXPECT_EQ(mode_of(home.owlery()), mode_t{0750});
  EXPECT_EQ(mode_of(perch), mode_t{0755});
}

}  // namespace
}  // namespace kiv
