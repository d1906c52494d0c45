// Perches under names the owlery owns or no new id may take, made before
// such ids were refused: what the doctor says of each, what its repair
// leaves, and whether a listener and a session start work afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "owl_program.h"
#include "support/child_process.h"
#include "support/program_run.h"
#include "support/temp_home.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// The tests compare the doctor's line for an owned name whole, so this text must match its wording
// exactly.
constexpr std::string_view kInFilesPlace = "a directory where the owlery's own file must be";

// Replaces any file already there; without `text` it leaves an empty one. The parent directory
// must exist, since opening a stream makes none.
void write(const fs::path& path, const std::string& text = {}) { std::ofstream(path) << text; }

// A perch as the session start wrote it, with mail waiting.
void plant_perch(const fs::path& dir) {
  // Makes `dir` and its missing parents along with the inbox, so it has to precede the writes
  // below.
  fs::create_directories(dir / "inbox");
  write(dir / "info.json", R"({"pid":"x","state":"live"})"
                           "\n");
  write(dir / "ready");
  write(dir / "inbox" / "1.msg", "hi");
}

class ReservedPerch : public OwlProgram {
 protected:
  // The live process whose pid session_start() passes on. It belongs to the fixture, so the cases
  // looped over in one test share it.
  ChildProcess host_ = ChildProcess::start_sleeper();

  ProgramRun session_start() const {
    // The home path goes into the JSON unescaped, so it must hold no quote or backslash.
    const std::string input = R"({"session_id":"s-1","cwd":")" + home_.home().string() +
                              R"(/web","hook_event_name":"SessionStart","source":"startup"})";
    return owl({"hook", "session-start", "--pid", std::to_string(host_.pid())}, {}, input);
  }

  // Whether `owl listen nest` comes up (the session start holds "web"): its first line says where
  // it listens.
  bool listener_comes_up() const {
    RunningProgram listener(owl_spec(kOwl, home_.home().string(), {"listen", "nest"}, {}));
    // Reads before interrupting, so the listener has its chance to print. With no line the result
    // is false; how the listener then exits does not count.
    const auto line = listener.read_line(kPatience);
    listener.interrupt();
    (void)listener.wait_exit(kPatience);
    return line && line->starts_with("Listening as nest on ");
  }

  // The doctor's line for the perch `name`, or empty when it has none.
  static std::string perch_line(const std::string& out, const std::string& name) {
    // The trailing space ends the name: "perch:.registry " does not match a line for
    // ".registry-wal".
    const std::string key = "perch:" + name + " ";
    const std::size_t at = out.find(key);
    if (at == std::string::npos) return {};
    // On the first line rfind() gives npos, and npos + 1 wraps to 0, the start of the output. In
    // "ok\n[fail] perch:-x  ..." the key is at 10 and the newline at 2, so the line starts at 3.
    const std::size_t start = out.rfind('\n', at) + 1;
    // A last line without a newline works too: the length is then larger than what remains, and
    // substr() stops at the end.
    return out.substr(start, out.find('\n', at) - start);
  }
};

// Each name the owlery owns, and which of its users a perch there breaks.
struct OwnedCase {
  const char* name;
  bool breaks_listen;
  bool breaks_session_start;
};

// Each name breaks exactly one of the two: the registry names stop `owl listen`, the session names
// stop the session start.
const OwnedCase kOwnedCases[] = {
    {".registry", true, false},      {".registry-wal", true, false},
    {".registry-shm", true, false},  {".registry-journal", true, false},
    {".session-cache", false, true}, {".session-lock", false, true},
};

// The steps of a case share one home and depend on their order: failure with the perch in place,
// report, repair, then success. A new home between them would hide whether the repair was what
// helped.
TEST_F(ReservedPerch, OwnedNameIsReportedRemovedByRepairAndThenNothingBreaks) {
  for (const auto& c : kOwnedCases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    add_layout(home_);
    // Taken after fresh_home(), so that the path belongs to this case's home.
    const fs::path dir = home_.owlery() / c.name;
    plant_perch(dir);

    const auto before = session_start();
    // A registry name must not disturb the session start, even before the repair.
    EXPECT_EQ(before.exit_status, c.breaks_session_start ? 1 : 0) << before.err;
    if (c.breaks_session_start) {
      EXPECT_NE(before.err.find(std::string("directory named \"") + c.name + "\""),
                std::string::npos)
          << before.err;
      EXPECT_NE(before.err.find("owl doctor --repair"), std::string::npos) << before.err;
    }
    if (c.breaks_listen) {
      const auto listen = owl({"listen", "web"});
      EXPECT_EQ(listen.exit_status, 1);
      EXPECT_NE(listen.err.find(std::string("directory named \"") + c.name + "\""),
                std::string::npos)
          << listen.err;
      EXPECT_NE(listen.err.find("owl doctor --repair"), std::string::npos) << listen.err;
      // SQLite's own message for a path it cannot open; the user must get the directory's name and
      // the remedy instead.
      EXPECT_EQ(listen.err.find("unable to open database file"), std::string::npos) << listen.err;
    }

    const auto report = owl({"doctor"});
    EXPECT_EQ(perch_line(report.out, c.name), "[fail] perch:" + std::string(c.name) + "  " +
                                                  std::string(kInFilesPlace) +
                                                  " -- run owl doctor --repair")
        << report.out;
    EXPECT_TRUE(fs::is_directory(dir)) << "the report alone removed it";

    const auto repair = owl({"doctor", "--repair"});
    EXPECT_EQ(perch_line(repair.out, c.name), "[warn] perch:" + std::string(c.name) + "  " +
                                                  std::string(kInFilesPlace) + " -- removed")
        << repair.out;
    // symlink_status() does not follow links, so even a dangling link left here would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));

    const auto after = session_start();
    EXPECT_EQ(after.exit_status, 0) << after.err;
    EXPECT_TRUE(listener_comes_up());
  }
}

// What the repair keeps: anything the owlery did not make, and links.
struct KeptCase {
  const char* label;
  void (*plant)(const fs::path& dir, const fs::path& outside);
  // What follows kInFilesPlace in the doctor's line; nullptr selects the separate message for a
  // link.
  const char* detail;
};

const KeptCase kKeptCases[] = {
    {"a user's file",
     [](const fs::path& dir, const fs::path&) {
       plant_perch(dir);
       write(dir / "notes.txt", "mine");
     },
     ", holding files no perch holds -- move it out of the owlery"},
    {"a directory in the inbox",
     [](const fs::path& dir, const fs::path&) {
       plant_perch(dir);
       // The directory stays empty: its presence alone must keep the repair from removing the
       // perch.
       fs::create_directories(dir / "inbox" / "keep");
     },
     ", holding files no perch holds -- move it out of the owlery"},
    {"a link among the perch files",
     [](const fs::path& dir, const fs::path& outside) {
       plant_perch(dir);
       fs::create_symlink(outside / "kept", dir / "spool.db");
     },
     ", holding files no perch holds -- move it out of the owlery"},
    {"the perch a link to a directory elsewhere",
     [](const fs::path& dir, const fs::path& outside) {
       // The perch files are put in `outside` itself, so a repair that followed the link would
       // delete them there.
       plant_perch(outside);
       fs::create_directory_symlink(outside, dir);
     },
     nullptr},
};

TEST_F(ReservedPerch, RepairKeepsWhatTheOwleryDidNotMakeAndNeverFollowsLinks) {
  for (const auto& c : kKeptCases) {
    SCOPED_TRACE(c.label);
    fresh_home();
    add_layout(home_);
    const fs::path outside = home_.home() / "elsewhere";
    fs::create_directories(outside);
    // Stands for data outside the owlery; its text is checked after the repair, as one case links
    // straight to it.
    write(outside / "kept", "theirs");
    const fs::path dir = home_.owlery() / ".registry";
    c.plant(dir, outside);

    const auto repair = owl({"doctor", "--repair"});
    const std::string expected =
        c.detail ? "[fail] perch:.registry  " + std::string(kInFilesPlace) + c.detail
                 : "[fail] perch:.registry  a link where the owlery's own file must be -- "
                   "remove the link";
    EXPECT_EQ(perch_line(repair.out, ".registry"), expected) << repair.out;
    // Checks the entry itself, link or directory. The next check follows a link, so in the last
    // case it looks at info.json in `outside`.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir)));
    EXPECT_TRUE(fs::exists(dir / "info.json"));
    EXPECT_EQ(read_text(outside / "kept"), "theirs");

    // The name is still blocked, so listening must still fail and say which name is in the way.
    const auto listen = owl({"listen", "web"});
    EXPECT_EQ(listen.exit_status, 1);
    EXPECT_NE(listen.err.find("named \".registry\""), std::string::npos) << listen.err;
  }
}

// Names no new id may take that stand in no file's place: reported, left
// as they are, and in nobody's way.
struct RefusedCase {
  const char* name;
  const char* reason;
};

// The control character's literal is split because a hex escape takes every hex digit after it:
// "\x01b" would be the single character 0x1B, not 0x01 and then 'b'.
const RefusedCase kRefusedCases[] = {
    {".notes", "begins with '.'"},
    {"-x", "begins with '-'"},
    {"a\x01"
     "b",
     "holds a control character"},
};

TEST_F(ReservedPerch, RefusedNameIsReportedAndKept) {
  for (const auto& c : kRefusedCases) {
    SCOPED_TRACE(c.reason);
    fresh_home();
    add_layout(home_);
    const fs::path dir = home_.owlery() / c.name;
    plant_perch(dir);

    const auto repair = owl({"doctor", "--repair"});
    // Searches the whole output for the reason alone, so the test does not depend on how the name
    // is printed.
    EXPECT_NE(repair.out.find(std::string("no owl can take this name: it ") + c.reason),
              std::string::npos)
        << repair.out;
    EXPECT_TRUE(fs::exists(dir / "info.json"));
    EXPECT_EQ(session_start().exit_status, 0);
    EXPECT_TRUE(listener_comes_up());
  }
}

// Stopping every owl takes in a perch under an owned name like any other.
TEST_F(ReservedPerch, StopAllSettlesOwnedNames) {
  for (const auto& c : kOwnedCases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    const fs::path dir = home_.owlery() / c.name;
    // Also creates the owlery directory if it is missing, as this test does not call add_layout().
    plant_perch(dir);
    const auto stop = owl({"stop", "--all", "--json"});
    EXPECT_EQ(stop.exit_status, 0) << stop.err;
    // The quotes keep ".registry" from being found inside ".registry-wal".
    EXPECT_NE(stop.out.find(std::string("\"") + c.name + "\""), std::string::npos) << stop.out;
    // Settling clears the ready mark and the waiting message; whether the directory itself remains
    // is not checked.
    EXPECT_FALSE(fs::exists(dir / "ready"));
    EXPECT_FALSE(fs::exists(dir / "inbox" / "1.msg"));
  }
}

}  // namespace
}  // namespace kiv::testing
