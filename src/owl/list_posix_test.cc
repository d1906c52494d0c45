// The list command over a perch whose name is not UTF-8, which only POSIX
// file systems hold: it is counted through its own name and shown lossily;
// and over a perch whose metadata is a gigabyte, in a child whose memory
// use is read from /proc.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "owl/list.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class ListPosixTest : public testing::HomeTest {};

TEST_F(ListPosixTest, NameThatIsNotUtf8CountsInItsOwnPerch) {
  const std::string raw = "owl\xFF";
  // Two messages in the perch itself, found through its native name.
  const fs::path dir = testing::PerchBuilder(home_.owlery(), raw)
                           .ready()
                           .live()
                           .message({"a", "b", 1})
                           .message({"a", "b", 1})
                           .dir();
  ASSERT_TRUE(fs::exists(dir)) << "the file system refuses non-UTF-8 names";
  const ListOutcome outcome = list_result(false, false, false);
  ASSERT_EQ(outcome.online.size(), 1u);
  EXPECT_TRUE(outcome.offline.empty());
  const AgentEntry& entry = outcome.online[0];
  EXPECT_EQ(entry.id, "owl\xEF\xBF\xBD");
  EXPECT_EQ(entry.pending, 2u);
  EXPECT_EQ(entry.state, "listener");
  EXPECT_TRUE(entry.online);
  EXPECT_FALSE(entry.is_live);
  // No sibling perch spelled with U+FFFD came into being.
  EXPECT_FALSE(fs::exists(home_.owlery() / "owl\xEF\xBF\xBD"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_.owlery())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The peak resident size of this process so far, in bytes (VmHWM), or
// nothing where /proc does not tell it.
std::optional<std::uint64_t> peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

// A perch whose "info.json" is a gigabyte (a hole, no disk) among ordinary
// ones: the listing finishes, shows the others, and shows that perch as a
// ready owl without readable metadata, without ever holding the file. Run in a
// child so that its peak memory is its own, and so that a hang ends.
TEST_F(ListPosixTest, AGigabyteInfoJsonIsNotReadWhole) {
  testing::PerchBuilder(home_.owlery(), "alpha").ready().live();
  testing::PerchBuilder(home_.owlery(), "beta").live("capsule");
  testing::PerchBuilder(home_.owlery(), "huge").ready().sparse_info(std::uintmax_t{1} << 30);
  ASSERT_EQ(fs::file_size(home_.owlery() / "huge" / "info.json"), std::uintmax_t{1} << 30);

  // The child's verdict, as its exit code.
  enum Verdict { kListed = 0, kWrongListing = 1, kTooMuchMemory = 2, kNoProc = 3 };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);  // a hang ends the child, and fails the test
    const auto before = peak_resident_bytes();
    const ListOutcome outcome = list_result(false, false, false);
    const auto after = peak_resident_bytes();
    // Ready without readable metadata: online, its state unknown.
    const bool listed = outcome.online.size() == 2 && outcome.online[0].id == "alpha" &&
                        outcome.online[0].state == "listener" && outcome.online[1].id == "huge" &&
                        outcome.online[1].state == "unknown" && outcome.offline.size() == 1 &&
                        outcome.offline[0].id == "beta";
    if (!listed) ::_exit(kWrongListing);
    if (!before || !after) ::_exit(kNoProc);
    // Far below the file: reading it whole would take a gigabyte at least.
    ::_exit(*after - *before < (std::uint64_t{128} << 20) ? kListed : kTooMuchMemory);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the listing hung or crashed";
  if (WEXITSTATUS(status) == kNoProc) GTEST_SKIP() << "no /proc/self/status to read memory from";
  EXPECT_NE(WEXITSTATUS(status), kWrongListing) << "the other owls were not listed as they are";
  EXPECT_NE(WEXITSTATUS(status), kTooMuchMemory) << "the listing held the file";
  EXPECT_EQ(WEXITSTATUS(status), kListed);
}

}  // namespace
}  // namespace kiv
