// Links planted in the owlery must not carry a write or a removal outside
// it: a victim directory beside the home stays byte for byte the same after
// every command that writes markers, rewrites the session cache or empties
// inboxes, over perches whose markers, cache and inbox are symbolic or hard
// links to the victim's files. Nor may a status directory that is a link, or
// becomes one while the doctor works in it, lead its repair outside.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/owlery/layout.h"
#include "owl/doctor/doctor.h"
#include "owl/doctor/doctor_test_support.h"
#include "owl/send.h"
#include "owl/stop.h"
#include "support/child_process.h"
#include "support/file_tree.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::PerchBuilder;
using kiv::testing::snapshot_tree;
using kiv::testing::TempHome;
using kiv::testing::write_text;

enum class LinkKind { Symbolic, Hard };

// Places at `at` a link of `kind` to the victim's file `target`.
void link_file(LinkKind kind, const fs::path& target, const fs::path& at) {
  if (kind == LinkKind::Symbolic) {
    fs::create_symlink(target, at);
  } else {
    fs::create_hard_link(target, at);
  }
}

// Plants, beside `home`, the victim's files, and in the owlery perches in
// three states whose "poison" and ".has-messages" are links to them, an
// inbox that leads into the victim's inbox, and a session cache that is a
// link to the victim's. Returns the victim directory.
fs::path plant(const TempHome& home, LinkKind kind) {
  const fs::path victim = home.root() / "victim";
  write_text(victim / "poison.txt", "victim poison");
  write_text(victim / "has-messages.txt", "victim has-messages");
  write_text(victim / "cache.txt", "lead\towl_listener\nlead\towl_working\nlead\tother\n");
  write_text(victim / "inbox" / "a.msg", "victim message a");
  write_text(victim / "inbox" / "b.msg", "victim message b");

  const std::pair<const char*, const char*> perches[] = {
      {"owl_listener", "listener"}, {"owl_working", "working"}, {"owl_unread", nullptr}};
  for (const auto& [id, state] : perches) {
    PerchBuilder built(home.owlery(), id);
    built.ready();
    // A pid written as text: no process is ended, and the perch is live.
    if (state != nullptr) built.owned_by("\"none\"", state);
    const fs::path& perch = built;
    link_file(kind, victim / "poison.txt", perch / "poison");
    link_file(kind, victim / "has-messages.txt", perch / ".has-messages");
    if (kind == LinkKind::Symbolic) {
      fs::create_directory_symlink(victim / "inbox", perch / "inbox");
    } else {
      fs::create_directories(perch / "inbox");
      fs::create_hard_link(victim / "inbox" / "a.msg", perch / "inbox" / "linked.msg");
    }
  }
  link_file(kind, victim / "cache.txt", home.owlery() / ".session-cache");
  return victim;
}

class LinkSafetyTest : public kiv::testing::HomeTest {};

TEST_F(LinkSafetyTest, NoCommandChangesAFileOutsideTheOwlery) {
  struct Command {
    const char* name;
    std::function<void()> run;
  };
  const Command commands[] = {
      {"send to a live perch", [] { (void)send_result("owl_listener", "alice", "hello"); }},
      {"send to a working perch", [] { (void)send_result("owl_working", "", "hello"); }},
      {"stop a perch that is cleaned", [] { (void)stop_result("owl_listener", false); }},
      {"stop a perch that is removed", [] { (void)stop_result("owl_working", false); }},
      {"stop a perch without metadata", [] { (void)stop_result("owl_unread", false); }},
      {"stop all", [] { (void)stop_result(std::nullopt, true); }},
      {"doctor with repairs", [] { (void)doctor_result(true); }},
  };
  const std::pair<const char*, LinkKind> kinds[] = {{"symbolic links", LinkKind::Symbolic},
                                                    {"hard links", LinkKind::Hard}};
  for (const auto& [kind_name, kind] : kinds) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(command.name) + " over " + kind_name);
      const fs::path victim = plant(fresh_home(), kind);
      const auto before = snapshot_tree(victim);
      command.run();
      EXPECT_EQ(snapshot_tree(victim), before);
    }
  }
}

// The status directory as a link, or swapped for one while the repair
// works in it: a file outside the home that looks like a dead wrapper's pid
// file stays, and the doctor says what it did.
TEST_F(LinkSafetyTest, StatusDirectoryLinksLeadNoRepairOutside) {
  const std::string dead = std::to_string(kiv::testing::reaped_pid());
  const std::string pid_name = ".psyche-wrapper-w.pid";
  using doctor_test::all_pid_files_alive;
  using doctor_test::warn;
  struct Case {
    const char* name;
    // Sets up the home's status directory; `outside` holds the look-alike.
    std::function<void(const TempHome& home, const fs::path& outside)> plant;
    // Run just before each removal of the repair.
    std::function<void(const TempHome& home, const fs::path& outside)> before_removal;
    std::function<std::vector<CheckRow>(const TempHome& home)> rows;
    bool home_file_removed;  // the pid file in the real status directory
    bool status_is_link;     // at the end
  };
  const auto status_link = [](const TempHome& home, const fs::path& outside) {
    fs::create_directory_symlink(outside, home.status());
  };
  const auto link_row = [](const TempHome& home) {
    return std::vector{
        warn("pid files", "the status directory " + home.status().string() +
                              " is a link; not followed, no pid file read or removed")};
  };
  const auto removed_row = [&](const TempHome&) {
    return std::vector{warn("pid:" + pid_name, "dead pid " + dead + " -- removed")};
  };
  const Case cases[] = {
      {"status is a link to a directory outside", status_link, nullptr, link_row, false, true},
      {"status is a link to nowhere",
       [](const TempHome& home, const fs::path& outside) {
         fs::create_directory_symlink(outside / "missing", home.status());
       },
       nullptr, link_row, false, true},
      {"status swapped for a link before the removal",
       [&](const TempHome& home, const fs::path&) {
         write_text(home.status() / pid_name, dead + "\n");
       },
       [](const TempHome& home, const fs::path& outside) {
         fs::rename(home.status(), home.root() / "status-moved");
         fs::create_directory_symlink(outside, home.status());
       },
       removed_row, true, true},
      {"a pid file that is a link to the outside file",
       [&](const TempHome& home, const fs::path& outside) {
         fs::create_directories(home.status());
         fs::create_symlink(outside / pid_name, home.status() / pid_name);
       },
       nullptr, [](const TempHome&) { return std::vector{all_pid_files_alive(0)}; }, false, false},
      {"a real status directory",
       [&](const TempHome& home, const fs::path&) {
         write_text(home.status() / pid_name, dead + "\n");
       },
       nullptr, removed_row, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempHome& home = fresh_home();
    const fs::path outside = home.root() / "outside";
    write_text(outside / pid_name, dead + "\n");
    c.plant(home, outside);
    const fs::path real_file =
        (c.before_removal ? home.root() / "status-moved" : home.status()) / pid_name;
    set_wrapper_removal_hook_for_testing([&](const fs::path&) {
      if (c.before_removal) c.before_removal(home, outside);
    });
    EXPECT_EQ(check_wrappers(true), c.rows(home));
    (void)doctor_result(true);
    set_wrapper_removal_hook_for_testing(nullptr);
    EXPECT_EQ(kiv::testing::read_text(outside / pid_name), dead + "\n");
    if (c.home_file_removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(real_file)));
    }
    // A link stays a link: no directory was made in its place.
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(home.status())), c.status_is_link);
  }
}

}  // namespace
}  // namespace kiv
