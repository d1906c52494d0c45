// Tests of the doctor's repairs when a file cannot be removed (a dead wrapper
// pid file, a stale perch's ready marker): the row must not claim that it was.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if __has_include(<linux/fs.h>)
#include <linux/fs.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/file_system.h"
#include "owl/doctor/doctor.h"
#include "owl/doctor/doctor_test_support.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

using namespace doctor_test;

// Makes a directory refuse the removal of its entries for as long as it
// lives: by taking away the write permission, or, for a user who may remove
// anything, by the file system's immutable flag where the system has one.
class RemovalBlocker final {
 public:
  explicit RemovalBlocker(const std::filesystem::path& dir) : dir_(dir) {
    const auto probe = dir / "probe";
    testing::write_text(probe, "");
    ::chmod(dir.c_str(), 0555);
    if (::unlink(probe.c_str()) != 0) {
      blocked_ = true;
      return;
    }
    testing::write_text(probe, "");
#ifdef FS_IOC_SETFLAGS
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      const int immutable = flags | FS_IMMUTABLE_FL;
      if (::ioctl(fd_, FS_IOC_SETFLAGS, &immutable) == 0) {
        flags_ = flags;
        immutable_ = true;
        blocked_ = ::unlink(probe.c_str()) != 0;
      }
    }
#endif
  }

  ~RemovalBlocker() {
#ifdef FS_IOC_SETFLAGS
    if (immutable_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
#endif
    if (fd_ >= 0) ::close(fd_);
    ::chmod(dir_.c_str(), 0755);
    ::unlink((dir_ / "probe").c_str());
  }

  RemovalBlocker(const RemovalBlocker&) = delete;
  RemovalBlocker& operator=(const RemovalBlocker&) = delete;

  bool blocked() const { return blocked_; }

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
  int flags_ = 0;
  bool immutable_ = false;
  bool blocked_ = false;
};

class RemovalFailureTest : public testing::HomeTest {};

TEST_F(RemovalFailureTest, PidFileThatCannotBeRemovedIsNotReportedRemoved) {
  const auto dead = std::to_string(testing::reaped_pid());
  const auto file = home_.status() / ".psyche-wrapper-9.pid";
  testing::write_text(file, dead);
  RemovalBlocker blocker(home_.status());
  if (!blocker.blocked()) GTEST_SKIP() << "no way to make this directory refuse a removal";
  EXPECT_EQ(
      check_wrappers(true),
      (std::vector{warn("pid:.psyche-wrapper-9.pid", "dead pid " + dead + " -- removal failed")}));
  EXPECT_TRUE(platform::exists(file));
}

TEST_F(RemovalFailureTest, ReadyThatCannotBeRemovedFromAnImmutablePerch) {
  const auto perch = PerchBuilder(home_.owlery(), "stuck").ready().dir();
  RemovalBlocker blocker(perch);
  if (!blocker.blocked()) GTEST_SKIP() << "no way to make this directory refuse a removal";
  EXPECT_EQ(check_perches(true), (std::vector{warn("perch:stuck", "stale -- removal failed")}));
  EXPECT_TRUE(platform::exists(perch / "ready"));
}

}  // namespace
}  // namespace kiv
