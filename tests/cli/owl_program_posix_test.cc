// owl end to end where only POSIX can set the scene: names that are not
// UTF-8, a standard output that refuses every write, and a limit on the
// program's address space.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "owl_program.h"
#include "support/file_tree.h"
#include "support/program_run.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// A perch whose name is not UTF-8 is listed under a lossy name and reached by
// stop --all, while no argument can name it: arguments must be UTF-8.
TEST_F(OwlProgram, PerchNamedInOtherBytesIsReachedByStopAll) {
  add_perch(home_, "b\xFFo", "listener", "\"text\"", true);
  const ProgramRun listed = owl({"list", "--json"});
  EXPECT_EQ(listed.exit_status, 0);
  EXPECT_NE(listed.out.find("\"b\xEF\xBF\xBDo\""), std::string::npos) << listed.out;
  const ProgramRun named = owl({"stop", "b\xFFo"});
  EXPECT_EQ(named.exit_status, 2);
  EXPECT_TRUE(fs::exists(home_.owlery() / "b\xFFo" / "ready"));
  const ProgramRun stopped = owl({"stop", "--all"});
  EXPECT_EQ(stopped.exit_status, 0);
  EXPECT_EQ(stopped.out, "Stopped 1 owl:\n  b\xEF\xBF\xBDo\n");
  EXPECT_TRUE(fs::exists(home_.owlery() / "b\xFFo" / "info.json"));
  EXPECT_FALSE(fs::exists(home_.owlery() / "b\xFFo" / "ready"));
}

// The owl program with its address space held to `limit_kib` by the shell,
// running `args`.
ProgramSpec owl_under_limit(const ProgramSpec& plain, unsigned limit_kib) {
  ProgramSpec spec = plain;
  spec.path = "/bin/sh";
  spec.args = {"-c", "ulimit -v " + std::to_string(limit_kib) + " && exec \"$0\" \"$@\"",
               plain.path};
  spec.args.insert(spec.args.end(), plain.args.begin(), plain.args.end());
  return spec;
}

// A perch whose "info.json" is a gigabyte (a hole, no disk) among ordinary
// ones: `owl list` ends (the runner's bound catches a hang), lists them all,
// and never holds the file: its address space is held far below the file's
// size where that is practical (not under a sanitizer, which reserves more).
TEST_F(OwlProgram, ListDoesNotReadAGigabyteInfoJsonWhole) {
  PerchBuilder(home_.owlery(), "alpha").ready().live();
  PerchBuilder(home_.owlery(), "beta").live("capsule");
  PerchBuilder(home_.owlery(), "huge").ready().sparse_info(std::uintmax_t{1} << 30);
  constexpr unsigned kLimitKib = 384 * 1024;
  ProgramSpec plain = owl_spec(kOwl, home_text(), {"list"});
  ProgramSpec version = plain;
  version.args = {"--version"};
  const bool limited = run_program(owl_under_limit(version, kLimitKib)).exit_status == 0;
  const ProgramRun run = run_program(limited ? owl_under_limit(plain, kLimitKib) : plain);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("alpha  running            0  listener"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("huge   running            0  unknown"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("beta   not running        0  capsule"), std::string::npos) << run.out;
  if (!limited) GTEST_SKIP() << "the address space cannot be limited here; listed without it";
}

TEST_F(OwlProgram, OutputThatCannotBeWrittenFails) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, std::vector<std::string>{"list", "--json"},
        std::vector<std::string>{"--help"}}) {
    ProgramSpec spec;
    spec.path = kOwl;
    spec.args = args;
    spec.env = {{"KIV_HOME", home_text()}};
    spec.stdout_file = "/dev/full";
    const ProgramRun run = run_program(spec);
    EXPECT_EQ(run.exit_status, 1) << args.back();
    EXPECT_EQ(run.err, "cannot write to standard output\n") << args.back();
  }
}

// A person at a terminal who runs `owl send bob -` is told what owl waits
// for; a pipe gets no such line.
TEST_F(OwlProgram, StandardInputOnATerminalIsExplained) {
  add_perch(home_, "bob", "listener", "\"text\"", false);
  const std::string hint =
      "owl send: reading the message from standard input until end of input (Ctrl-D; on "
      "Windows Ctrl-Z, then Enter)\n";
  ProgramSpec spec = owl_spec(kOwl, home_text(), {"send", "bob", "-"});
  spec.stdin_is_terminal = true;
  const ProgramRun on_terminal = run_program(spec);
  EXPECT_EQ(on_terminal.err.rfind(hint, 0), 0u)
      << on_terminal.exit_status << " " << on_terminal.out << on_terminal.err;
  const ProgramRun piped = owl({"send", "bob", "-"}, {}, "hi");
  EXPECT_EQ(piped.exit_status, 0);
  EXPECT_EQ(piped.err, "");
}

// The bash completion offers the commands the program reports and the ids of
// the owlery, for listen too, without creating anything.
TEST_F(OwlProgram, BashCompletionOffersCommandsAndIds) {
  if (std::system("bash -c true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash here";
  add_perch(home_, "bob", "listener", "\"text\"", true);
  add_perch(home_, "carol", "capsule", "\"text\"", false);
  const FileTree before = snapshot_tree(home_.home());
  const std::string script = std::string(KIV_SOURCE_DIR) + "/dist/owl.bash";
  const std::string bin = fs::path(kOwl).parent_path().string();
  struct Case {
    const char* name;
    std::string line;  // the words typed, the last one being completed
    std::string offered;
  };
  const std::vector<Case> cases = {
      {"command", "owl s", "send stop setup"},
      {"command_after_colour", "owl --color never li", "list listen"},
      {"id_for_send", "owl send ", "bob carol"},
      {"id_for_listen", "owl listen c", "carol"},
      {"ids_for_stop", "owl stop bob ", "bob carol"},
      {"body_gets_nothing", "owl send bob ", ""},
      {"flags", "owl inbox bob --t", "--take"},
      {"help_topic", "owl help d", "doctor"},
  };
  for (const auto& c : cases) {
    const std::string program =
        "source '" + script + "'; COMP_WORDS=(" + c.line + (c.line.back() == ' ' ? "''" : "") +
        "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _owl; echo \"${COMPREPLY[*]}\"";
    ProgramSpec spec =
        owl_spec("/bin/bash", home_text(), {"-c", program}, {{"PATH", bin + ":/usr/bin:/bin"}});
    const ProgramRun run = run_program(spec);
    EXPECT_EQ(run.exit_status, 0) << c.name << run.err;
    EXPECT_EQ(run.out, c.offered + "\n") << c.name;
  }
  EXPECT_EQ(snapshot_tree(home_.home()), before);
}

// The text at `path` with roff's escaped dashes made plain and every run of
// white space made one space.
std::string normalised_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '-') continue;
    const bool space = raw[i] == ' ' || raw[i] == '\n' || raw[i] == '\t';
    if (space && !text.empty() && text.back() == ' ') continue;
    text += space ? ' ' : raw[i];
  }
  return text;
}

// One table of exit statuses: the README shows the block `owl --help` prints,
// line for line, and the manual page each status with the same words.
TEST_F(OwlProgram, ExitStatusTableIsTheSameEverywhere) {
  const std::string help = owl({"--help"}).out;
  const std::size_t start = help.find("Exit status:\n");
  ASSERT_NE(start, std::string::npos) << help;
  const std::string block = help.substr(start, help.find("\n\n", start) - start + 1);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t end = block.find('\n', at);
    lines.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(lines.size(), 5u) << block;

  std::ifstream readme_file(fs::path(KIV_SOURCE_DIR) / "README.md", std::ios::binary);
  const std::string readme((std::istreambuf_iterator<char>(readme_file)),
                           std::istreambuf_iterator<char>());
  std::string indented;
  for (const auto& line : lines) indented += "    " + line + "\n";
  EXPECT_NE(readme.find(indented), std::string::npos) << "README lacks:\n" << indented;

  // Each status with its meaning, as the manual's tagged paragraphs read.
  const std::string manual = normalised_text(fs::path(KIV_SOURCE_DIR) / "dist" / "owl.1");
  std::string meaning;
  std::string status;
  const auto check = [&] {
    if (status.empty()) return;
    const std::string entry = ".TP .B " + status + " " + meaning;
    EXPECT_NE(manual.find(entry), std::string::npos) << "the manual lacks: " << entry;
  };
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    if (line.size() > 2 && line[2] != ' ') {
      check();
      status = line.substr(2, line.find(' ', 2) - 2);
      meaning = line.substr(line.find_first_not_of(' ', 2 + status.size()));
    } else {
      meaning += " " + line.substr(line.find_first_not_of(' '));
    }
  }
  check();

  // And the program keeps to it: one command line for each status.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  add_perch(home_, "bob", "listener", "\"text\"", false);
  const std::vector<Case> cases = {
      {"queued", {"send", "bob", "hi"}, 0},
      {"stored_nowhere", {"send", "nobody", "hi"}, 1},
      {"nothing_to_stop", {"stop", "nobody"}, 1},
      {"usage", {"stop", "bob", "--all"}, 2},
      {"doctor_failed_on_a_fresh_home", {"doctor"}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(owl(c.args).exit_status, c.status) << c.name;
}

}  // namespace
}  // namespace kiv::testing
