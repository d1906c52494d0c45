// replace_file's durable order seen from the system calls it makes: the new
// file's content is synced before the rename puts it under the old name. The
// step seam only shows the steps being asked for; this test stands between
// the program and the C library's fsync, so it fails when the sync itself is
// left out.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/platform/file_system.h"
#include "common/platform/unique_fd.h"
#include "support/temp_home.h"

namespace {

// One fsync seen while recording: the file it synced and what it held then.
struct SyncSeen {
  ino_t inode = 0;
  std::string content;
};

std::mutex seen_mutex;
bool recording = false;
std::vector<SyncSeen> seen_syncs;

// What the file open as `fd` holds, read through a descriptor of its own
// (the writer's may be write-only).
std::string content_of(int fd) {
  std::string text;
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  const kiv::platform::UniqueFd reader(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader.valid()) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Every fsync of this test program passes here first (the program's own
// definition wins over the C library's), then goes on to the real one.
extern "C" int fsync(int fd) {
  {
    std::lock_guard<std::mutex> lock(seen_mutex);
    if (recording) {
      struct stat info {};
      if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        seen_syncs.push_back({info.st_ino, content_of(fd)});
      }
    }
  }
  using Fsync = int (*)(int);
  static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace kiv::platform {
namespace {

using kiv::testing::TempDir;

constexpr const char* kOldText = "{\"pid\": 1, \"state\": \"old\"}\n";
constexpr const char* kSyncedText = "{\"pid\": 2, \"state\": \"synced before its rename\"}\n";

// The regular files synced so far, with what they held.
std::vector<SyncSeen> syncs_so_far() {
  std::lock_guard<std::mutex> lock(seen_mutex);
  return seen_syncs;
}

void record_syncs(bool on) {
  std::lock_guard<std::mutex> lock(seen_mutex);
  recording = on;
  seen_syncs.clear();
}

struct SyncCase {
  const char* name;
  bool had_old;  // a file stood at the path before
};

class ReplaceFileSync : public ::testing::TestWithParam<SyncCase> {};

TEST_P(ReplaceFileSync, NewContentIsOnDiskBeforeTheRename) {
  TempDir dir("replace-sync");
  const auto path = dir.path() / "info.json";
  if (GetParam().had_old) {
    ASSERT_TRUE(replace_file(path, kOldText).has_value());
  }

  std::vector<SyncSeen> before_rename;
  bool asked_for_rename = false;
  record_syncs(true);
  set_replace_hook_for_testing([&](ReplaceStep step) {
    if (step == ReplaceStep::rename) {
      asked_for_rename = true;
      before_rename = syncs_so_far();
    }
    return StepFault::none;
  });
  const auto result = replace_file(path, kSyncedText);
  set_replace_hook_for_testing({});
  record_syncs(false);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(asked_for_rename);

  // The file now under the name is the one that was synced, whole.
  struct stat now {};
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  bool synced_whole = false;
  for (const auto& sync : before_rename) {
    synced_whole = synced_whole || (sync.inode == now.st_ino && sync.content == kSyncedText);
  }
  EXPECT_TRUE(synced_whole) << "the new file was not synced with its whole content before the "
                               "rename ("
                            << before_rename.size() << " regular files synced)";
  EXPECT_EQ(read_file(path).value_or(""), kSyncedText);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceFileSync,
                         ::testing::Values(SyncCase{"first", false}, SyncCase{"over_old", true}),
                         [](const ::testing::TestParamInfo<SyncCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kiv::platform
