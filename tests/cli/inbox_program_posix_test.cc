// owl inbox end to end where only POSIX sets the scene: a standard output
// that is closed or full while messages are taken, a follower that runs
// while messages arrive and is ended by Ctrl-C, and the program's peak
// memory as the system counts it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "owl_program.h"
#include "support/perch_builder.h"
#include "support/program_run.h"
#include "support/temp_home.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class InboxPosix : public OwlProgram {
 protected:
  fs::path marker() const { return home_.owlery() / "bob" / ".has-messages"; }

  std::vector<std::int64_t> delivered_ids() const {
    std::vector<std::int64_t> ids;
    for (const SpoolRow& row : read_spool(home_.owlery() / "bob")) {
      if (row.delivered) ids.push_back(row.id);
    }
    return ids;
  }

  // Waits until `count` rows of bob's spool are delivered.
  bool wait_delivered(std::size_t count) const {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (delivered_ids().size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }

  std::unique_ptr<RunningProgram> start(std::vector<std::string> args) const {
    return std::make_unique<RunningProgram>(owl_spec(kOwl, home_.home().string(), std::move(args)));
  }
};

// Taking a spool far larger than one part holds about one part at a time:
// over 64 MiB of pending text in 64 messages the program's peak memory
// stays within a few parts of its peak over one small message.
TEST_F(InboxPosix, TakingALargeSpoolHoldsAboutOnePart) {
  PerchBuilder(home_.owlery(), "small").message({"carol", "hi", 1});
  PerchBuilder(home_.owlery(), "bob").messages(64, std::int64_t{1} << 20);
  // A sanitizer's allocator would keep what was freed for a while.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string sanitizer =
      (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "quarantine_size_mb=0";
  const auto take = [&](const std::string& id) {
    ProgramSpec spec = owl_spec(kOwl, home_.home().string(), {"inbox", id, "--take", "--json"},
                                {{"ASAN_OPTIONS", sanitizer}});
    spec.stdout_file = "/dev/null";
    return run_program(spec);
  };
  const ProgramRun small = take("small");
  const ProgramRun big = take("bob");
  ASSERT_EQ(small.exit_status, 0) << small.err;
  ASSERT_EQ(big.exit_status, 0) << big.err;
  EXPECT_EQ(owl({"inbox", "bob"}).out, "No messages.\n");
  ASSERT_GT(small.peak_resident_bytes, 0u);
  EXPECT_LT(big.peak_resident_bytes, small.peak_resident_bytes + (std::uint64_t{16} << 20))
      << "peak " << (big.peak_resident_bytes >> 20) << " MiB over 64 MiB, "
      << (small.peak_resident_bytes >> 20) << " MiB over one message";
}

// Taking is lossless: when standard output refuses the messages, none of them
// is marked delivered and the marker stays.
TEST_F(InboxPosix, OutputThatCannotBeWrittenTakesNothing) {
  struct Case {
    const char* name;
    bool closed;  // standard output closed; else /dev/full
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"closed, text", true, {"inbox", "bob", "--take"}},
      {"closed, json", true, {"inbox", "bob", "--take", "--json"}},
      {"full, text", false, {"inbox", "bob", "--take"}},
      {"full, json", false, {"inbox", "bob", "--take", "--json"}},
      {"full, following", false, {"inbox", "bob", "--take", "--follow"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.owlery() / "bob");
    PerchBuilder(home_.owlery(), "bob")
        .message({"carol", "one", 1000000000, 0, false})
        .message({"dave", "two \xFF", 1000000001, 0, false})
        .file(".has-messages");

    ProgramSpec spec = owl_spec(kOwl, home_.home().string(), c.args);
    if (c.closed) {
      // The shell closes descriptor 1 and becomes owl.
      spec.args.insert(spec.args.begin(), {"-c", "exec \"$0\" \"$@\" >&-", kOwl});
      spec.path = "/bin/sh";
    } else {
      spec.stdout_file = "/dev/full";
    }
    const ProgramRun run = run_program(spec);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "cannot write to standard output\n");
    EXPECT_EQ(delivered_ids(), std::vector<std::int64_t>{});
    EXPECT_TRUE(fs::exists(marker()));
  }
}

// --follow shows what waits, then each message as it arrives, once; with
// --take each is taken after it was shown; Ctrl-C ends it with status 0.
TEST_F(InboxPosix, FollowShowsMessagesArrivingWhileItRuns) {
  struct Case {
    const char* name;
    bool take;
  };
  for (const Case& c : {Case{"showing", false}, Case{"taking", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.owlery() / "bob");
    PerchBuilder(home_.owlery(), "bob").message({"carol", "waiting", 1000000000, 0, false});
    std::vector<std::string> args = {"inbox", "bob", "--follow", "--json"};
    if (c.take) args.push_back("--take");
    auto follower = start(args);

    std::vector<std::string> bodies;
    auto next_body = [&]() -> std::optional<std::string> {
      auto line = follower->read_line(kPatience);
      if (!line) return std::nullopt;
      return nlohmann::json::parse(*line)["body"].get<std::string>();
    };
    EXPECT_EQ(next_body(), "waiting");
    for (const char* body : {"first", "second", "third"}) {
      const ProgramRun sent = owl({"send", "bob", body, "--from", "carol"});
      ASSERT_EQ(sent.exit_status, 0) << sent.err;
      EXPECT_EQ(next_body(), body);
    }
    // Each once: nothing more comes over several polls.
    EXPECT_EQ(follower->read_line(milliseconds(700)), std::nullopt);
    if (c.take) {
      EXPECT_TRUE(wait_delivered(4));
    } else {
      EXPECT_EQ(delivered_ids(), std::vector<std::int64_t>{});
    }

    follower->interrupt();
    EXPECT_EQ(follower->wait_exit(kPatience), 0);
    EXPECT_EQ(owl({"inbox", "bob"}).out.find("No messages."),
              c.take ? std::size_t{0} : std::string::npos);
  }
}

// A follower whose owl's perch is removed (the owl was stopped for good)
// ends with an error instead of making the perch again.
TEST_F(InboxPosix, FollowEndsWhenThePerchGoes) {
  PerchBuilder(home_.owlery(), "bob");
  auto follower = start({"inbox", "bob", "--follow"});
  // Let it reach its polling.
  std::this_thread::sleep_for(milliseconds(500));
  fs::remove_all(home_.owlery() / "bob");
  EXPECT_EQ(follower->wait_exit(kPatience), 1);
  EXPECT_EQ(follower->read_error_line(kPatience), "the perch of bob was removed");
  EXPECT_FALSE(fs::exists(home_.owlery() / "bob"));
}

}  // namespace
}  // namespace kiv::testing
