// The owl program driven from outside: each test runs the built program as a
// child process on a home of its own and reads its output and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/platform/environment.h"
#include "common/platform/process.h"
#include "common/registry/registry.h"
#include "common/spool/spool.h"
#include "common/text/text.h"
#include "owl/outcomes.h"
#include "owl_program.h"
#include "support/child_process.h"
#include "support/file_tree.h"
#include "support/loopback_listener.h"
#include "support/perch_builder.h"
#include "support/program_run.h"
#include "support/system.h"
#include "support/temp_home.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

const std::string kStopUsage = "stop requires an ID or --all\n";

// A small owlery: alpha (listener, running owner, ready), Beta (live, pid
// written as text, ready), carol (capsule, ended owner, not ready, one
// pending message), dave (working: never listed) and psy (psyche).
class SmallOwlery : public OwlProgram {
 protected:
  void SetUp() override {
    const std::string running = std::to_string(owner_.pid());
    add_layout(home_);
    add_perch(home_, "alpha", "listener", running, true);
    add_perch(home_, "Beta", "live", "\"text\"", true);
    add_perch(home_, "carol", "capsule", std::to_string(reaped_pid()), false);
    add_perch(home_, "dave", "working", running, true);
    add_perch(home_, "psy", "psyche", running, true);
    ASSERT_TRUE(enqueue_message("carol", "", "hello", home_.owlery()).has_value());
  }

  static AgentEntry entry(const std::string& id, std::uint64_t pending, const std::string& state,
                          bool online, bool is_live) {
    return AgentEntry{id, pending, state, online, is_live};
  }

  DoctorOutcome expected_doctor() const {
    DoctorOutcome outcome;
    outcome.checks = {
        {"kiv layout", "pass", "all subdirectories present at " + home_text()},
        {"env vars", "pass", "$OWL and $LIVE both set"},
        {"perch:Beta", "warn", "stale (pid + parent_pid dead)"},
        {"registry", "pass", "no registry database (normal if never used TCP)"},
        {"pid files", "pass", "0 wrapper pid files, all alive"},
        {"spool capacity", "pass", "all spools within limits"},
    };
    outcome.pass_count = 5;
    outcome.warn_count = 1;
    return outcome;
  }

  ChildProcess owner_ = ChildProcess::start_sleeper();
};

TEST_F(SmallOwlery, JsonOutputIsTheRecord) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string record;
    int status = 0;
  };
  const auto beta = entry("Beta", 0, "live", true, true);
  const auto alpha = entry("alpha", 0, "listener", true, false);
  const auto carol = entry("carol", 1, "capsule", false, false);
  const auto psy = entry("psy", 0, "psyche", true, false);
  const std::vector<Case> cases = {
      {"list", {"list", "--json"}, to_json(ListOutcome{{beta, alpha}, {carol}})},
      {"list_online", {"list", "--online", "--json"}, to_json(ListOutcome{{beta, alpha}, {}})},
      {"list_live", {"list", "--live", "--json"}, to_json(ListOutcome{{beta}, {}})},
      {"list_psyche",
       {"list", "--psyche", "--json"},
       to_json(ListOutcome{{beta, alpha, psy}, {carol}})},
      {"doctor", {"doctor", "--json"}, to_json(expected_doctor())},
      {"send_sent",
       {"send", "Beta", "hi", "--json"},
       to_json(SendOutcome{"Beta", SendStatus::Sent, false})},
      {"send_queued",
       {"send", "carol", "hi", "--json"},
       to_json(SendOutcome{"carol", SendStatus::Queued, true})},
      {"send_no_perch",
       {"send", "ghost", "hi", "--json"},
       to_json(SendOutcome{"ghost", SendStatus::NoPerch, false}),
       1},
      {"send_empty",
       {"send", "carol", " \t ", "--json"},
       to_json(SendOutcome{"carol", SendStatus::EmptyMessage, false}),
       1},
      {"send_target_like_a_command",
       {"send", "list", "hi", "--json"},
       to_json(SendOutcome{"list", SendStatus::NoPerch, false}),
       1},
      {"stop_single",
       {"stop", "carol", "--json"},
       to_json(StopOutcome{{"carol"}, StopMode::Single})},
      {"stop_no_perch",
       {"stop", "ghost", "--json"},
       to_json(StopOutcome{{"ghost"}, StopMode::Single}),
       1},
      {"stop_empty_id", {"stop", "", "--json"}, to_json(StopOutcome{{""}, StopMode::Single}), 1},
      {"stop_two",
       {"stop", "alpha", "ghost", "--json"},
       to_json(StopOutcome{{"alpha"}, StopMode::Single}) + "\n" +
           to_json(StopOutcome{{"ghost"}, StopMode::Single}),
       1},
  };
  for (const auto& c : cases) {
    const ProgramRun run = owl(c.args);
    EXPECT_EQ(run.exit_status, c.status) << c.name;
    EXPECT_EQ(run.out, c.record + "\n") << c.name;
    EXPECT_EQ(run.err, "") << c.name;
  }
}

TEST_F(SmallOwlery, ListForAPerson) {
  const ProgramRun run = owl({"list"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out,
            "online:\n"
            "  ID     NOW          PENDING  RECORDED STATE\n"
            "  Beta   running            0  live\n"
            "  alpha  running            0  listener\n"
            "offline:\n"
            "  ID     NOW          PENDING  RECORDED STATE\n"
            "  carol  not running        1  capsule\n"
            "NOW: by the ready marker and the recorded process (idle: waiting for mail); RECORDED "
            "STATE: from info.json.\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(SmallOwlery, DoctorForAPerson) {
  const ProgramRun run = owl({"doctor"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "[pass] kiv layout      all subdirectories present at " + home_text() +
                         "\n"
                         "[pass] env vars        $OWL and $LIVE both set\n"
                         "[warn] perch:Beta      stale (pid + parent_pid dead)\n"
                         "[pass] registry        no registry database (normal if never used TCP)\n"
                         "[pass] pid files       0 wrapper pid files, all alive\n"
                         "[pass] spool capacity  all spools within limits\n"
                         "5 passed, 1 warned, 0 failed\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(SmallOwlery, DoctorColoursAsTheSettingAndConventionsSay) {
  struct Case {
    const char* name;
    bool terminal;
    std::vector<EnvChange> env;
    bool coloured;
    std::vector<std::string> flags = {};
  };
  const std::vector<Case> cases = {
      {"terminal", true, {{"TERM", "xterm"}}, true},
      {"terminal_no_term", true, {{"TERM", std::nullopt}}, true},
      {"terminal_no_color_empty", true, {{"NO_COLOR", ""}}, true},
      {"terminal_no_color_set", true, {{"NO_COLOR", "1"}}, false},
      {"terminal_dumb", true, {{"TERM", "dumb"}}, false},
      {"terminal_never", true, {}, false, {"--color=never"}},
      {"terminal_never_before_the_command", true, {}, false, {"--color", "never"}},
      {"terminal_auto", true, {}, true, {"--color=auto"}},
      {"terminal_always_no_color", true, {{"NO_COLOR", "1"}}, true, {"--color=always"}},
      {"pipe", false, {}, false},
      {"pipe_always", false, {}, true, {"--color=always"}},
      {"pipe_always_dumb", false, {{"TERM", "dumb"}}, true, {"--color=always"}},
  };
  for (const auto& c : cases) {
    if (c.terminal && !can_run_on_terminal()) continue;  // no pseudo-terminal on Windows
    std::vector<std::string> args = {"doctor"};
    if (c.flags.size() == 2) {
      args.insert(args.begin(), c.flags.begin(), c.flags.end());  // as an option of owl itself
    } else {
      args.insert(args.end(), c.flags.begin(), c.flags.end());
    }
    // A terminal that takes colour unless the case says otherwise.
    std::vector<EnvChange> env = {{"TERM", "xterm"}};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const ProgramRun run = owl(args, env, {}, c.terminal);
    EXPECT_EQ(run.exit_status, 0) << c.name;
    EXPECT_EQ(run.out.find("\x1b[32m[pass]\x1b[0m kiv layout") != std::string::npos, c.coloured)
        << c.name << ": " << run.out;
    EXPECT_EQ(run.out.find("\x1b[33m[warn]\x1b[0m perch:Beta") != std::string::npos, c.coloured)
        << c.name;
    if (!c.coloured) {
      EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << c.name;
    }
  }
}

TEST_F(SmallOwlery, DoctorRepairsWithTheFlagOnly) {
  ASSERT_EQ(owl({"doctor"}).exit_status, 0);
  EXPECT_TRUE(fs::exists(home_.owlery() / "Beta" / "ready"));
  const ProgramRun run = owl({"doctor", "--repair"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.out.find("[warn] perch:Beta      stale -- removed ready file\n"), std::string::npos)
      << run.out;
  EXPECT_FALSE(fs::exists(home_.owlery() / "Beta" / "ready"));
}

TEST_F(OwlProgram, SendAndStopForAPerson) {
  add_perch(home_, "live-owl", "listener", "\"text\"", true);
  add_perch(home_, "idle-owl", "listener", "\"text\"", false);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string text;
    int status = 0;
    std::string err{};  // standard error: the nearest perch of a mistyped id
  };
  const std::vector<Case> cases = {
      {"send_sent", {"send", "live-owl", "hi"}, "Message sent to live-owl.\n"},
      {"send_queued",
       {"send", "idle-owl", "hi"},
       "Message queued for idle-owl, which is not live.\n"},
      {"send_no_perch", {"send", "ghost", "hi"}, "No perch for ghost; nothing sent.\n", 1},
      {"send_mistyped_id",
       {"send", "idle-olw", "hi"},
       "No perch for idle-olw; nothing sent.\n",
       1,
       "Did you mean idle-owl?\n"},
      {"send_mistyped_id_keeps_the_record",
       {"send", "live-ow", "hi", "--json"},
       "{\"target\":\"live-ow\",\"status\":\"no_perch\",\"queued\":false}\n",
       1,
       "Did you mean live-owl?\n"},
      {"send_empty",
       {"send", "idle-owl", "   "},
       "Message is empty; nothing sent to idle-owl.\n",
       1},
      {"stop_no_perch", {"stop", "ghost"}, "No perch for ghost; nothing stopped.\n", 1},
      {"stop_invalid_id", {"stop", "a/b"}, "No perch for a/b; nothing stopped.\n", 1},
      {"stop_several",
       {"stop", "idle-owl", "ghost", "live-owl"},
       "Stopped idle-owl.\nNo perch for ghost; nothing stopped.\nStopped live-owl.\n",
       1},
      {"stop_all", {"stop", "--all"}, "Stopped 2 owls:\n  idle-owl\n  live-owl\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = owl(c.args);
    EXPECT_EQ(run.exit_status, c.status) << c.name;
    EXPECT_EQ(run.out, c.text) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
  }
}

TEST_F(OwlProgram, StopWithAnIdAndAllStopsNothing) {
  add_perch(home_, "alpha", "listener", "\"text\"", true);
  add_perch(home_, "zed", "listener", "\"text\"", true);
  for (const auto& args : std::vector<std::vector<std::string>>{{"stop", "zed", "--all", "--json"},
                                                                {"stop", "--all", "zed"}}) {
    const ProgramRun run = owl(args);
    EXPECT_EQ(run.exit_status, 2) << args[1];
    EXPECT_EQ(run.out, "") << args[1];
    EXPECT_EQ(run.err,
              "stop takes IDs or --all, not both (given zed and --all); nothing was "
              "stopped\n")
        << args[1];
    EXPECT_TRUE(fs::exists(home_.owlery() / "alpha" / "ready")) << args[1];
    EXPECT_TRUE(fs::exists(home_.owlery() / "zed" / "ready")) << args[1];
  }
}

TEST_F(OwlProgram, StopAllListsThePerchesSortedOnePerLine) {
  for (const char* id : {"zed", "alpha", "Mid"}) add_perch(home_, id, "listener", "\"t\"", true);
  const ProgramRun run = owl({"stop", "--all"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "Stopped 3 owls:\n  Mid\n  alpha\n  zed\n");
}

TEST_F(OwlProgram, StopEndsTheOwlsProcess) {
  ChildProcess owner = ChildProcess::start_sleeper();
  add_perch(home_, "bob", "listener", std::to_string(owner.pid()), true);
  const ProgramRun run = owl({"stop", "bob"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "Stopped bob.\n");
  EXPECT_TRUE(owner.wait_exited(std::chrono::seconds(10)));
  EXPECT_TRUE(fs::exists(home_.owlery() / "bob" / "info.json"));
  EXPECT_FALSE(fs::exists(home_.owlery() / "bob" / "ready"));
}

TEST_F(OwlProgram, EmptyOwleryForAPerson) {
  const ProgramRun run = owl({"list"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "No owls.\n");
  EXPECT_EQ(owl({"list", "--json"}).out, to_json(ListOutcome{}) + "\n");
  EXPECT_EQ(owl({"stop", "--all", "--json"}).out, to_json(StopOutcome{{}, StopMode::All}) + "\n");
}

TEST_F(OwlProgram, MessageFromStandardInput) {
  add_perch(home_, "bob", "listener", "\"text\"", false);
  struct Case {
    const char* name;
    std::string input;
    SendStatus status;
    std::int64_t pending_after;
  };
  const std::vector<Case> cases = {
      {"empty_input", "", SendStatus::EmptyMessage, 0},
      {"white_space_only", " \n\t\n", SendStatus::EmptyMessage, 0},
      {"two_lines", "line one\nline two\n", SendStatus::Queued, 1},
      {"large", std::string(1 << 20, 'x'), SendStatus::Queued, 2},
  };
  for (const auto& c : cases) {
    const ProgramRun run = owl({"send", "bob", "-", "--json"}, {}, c.input);
    EXPECT_EQ(run.exit_status, c.status == SendStatus::EmptyMessage ? 1 : 0) << c.name;
    EXPECT_EQ(run.out, to_json(SendOutcome{"bob", c.status, c.status == SendStatus::Queued}) + "\n")
        << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    auto pending = pending_count("bob", home_.owlery());
    ASSERT_TRUE(pending.has_value()) << c.name;
    EXPECT_EQ(*pending, c.pending_after) << c.name;
  }
}

TEST_F(OwlProgram, SenderAndStandardInputReachTheListener) {
  LoopbackListener listener(LoopbackListener::Mode::Record);
  add_perch(home_, "bob", "listener", "\"text\"", true);
  register_agent_row(home_.owlery(), "bob", listener.address(), platform::current_process_id());
  const ProgramRun run =
      owl({"send", "bob", "-", "--from", "alice", "--json"}, {}, "  line one\nline two\n");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, to_json(SendOutcome{"bob", SendStatus::Sent, false}) + "\n");
  const std::string text = "__REPLY_TO__:alice\nline one\nline two\n";
  const std::string frame = std::string("\0\0\0", 3) + static_cast<char>(text.size()) + text;
  const auto received = listener.wait_for(1, std::chrono::seconds(10));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], frame);
}

TEST_F(OwlProgram, NonAsciiIdAndMessageBytesPassUnchanged) {
  // A non-ASCII id through the command line (UTF-16 on Windows), and CR LF,
  // Ctrl-Z and non-ASCII bytes through standard input (binary on Windows).
  const std::string id = "h\xC3\xA9ron-\xF0\x9F\xA6\x89";
  const std::string body = "caf\xC3\xA9\r\nline\x1A two\r\n\xE2\x9C\x93";
  LoopbackListener listener(LoopbackListener::Mode::Record);
  add_perch(home_, id, "listener", "\"text\"", true);
  register_agent_row(home_.owlery(), id, listener.address(), platform::current_process_id());
  const ProgramRun sent = owl({"send", id, "-", "--json"}, {{"OWL", std::nullopt}}, body);
  EXPECT_EQ(sent.exit_status, 0) << sent.err;
  EXPECT_EQ(sent.out, to_json(SendOutcome{id, SendStatus::Sent, false}) + "\n");
  const std::string text = body + "\n";
  const std::string frame = std::string("\0\0\0", 3) + static_cast<char>(text.size()) + text;
  const auto received = listener.wait_for(1, std::chrono::seconds(10));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], frame);

  const ProgramRun listed = owl({"list", "--json"});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"" + id + "\""), std::string::npos) << listed.out;
  const ProgramRun stopped = owl({"stop", id});
  EXPECT_EQ(stopped.out, "Stopped " + id + ".\n");
}

// Text that is not UTF-8, and a message beyond the documented 16 MiB, are
// usage errors that name what was refused and leave the home as it was.
TEST_F(OwlProgram, TextThatIsNotUtf8OrTooLongIsRefused) {
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  add_perch(home_, "bob", "listener", "\"text\"", false);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"target", {"send", "b\xFFo", "hi"}, "", "TARGET is not UTF-8 text\n"},
      {"target_surrogate", {"send", "b\xED\xA0\x80", "hi"}, "", "TARGET is not UTF-8 text\n"},
      {"sender", {"send", "bob", "hi", "--from", "a\xC0\xAF"}, "", "SENDER is not UTF-8 text\n"},
      {"sender_line_feed",
       {"send", "bob", "hi", "--from", "alice\nforged"},
       "",
       "SENDER holds a control character\n"},
      {"sender_carriage_return",
       {"send", "bob", "hi", "--from", "alice\r"},
       "",
       "SENDER holds a control character\n"},
      {"sender_escape",
       {"send", "bob", "hi", "--from", "alice\x1b[2J"},
       "",
       "SENDER holds a control character\n"},
      {"sender_the_registry",
       {"send", "bob", "hi", "--from", ".registry-wal"},
       "",
       "SENDER is the name of one of the owlery's own files\n"},
      {"sender_the_session_cache",
       {"send", "bob", "hi", "--from", ".session-cache"},
       "",
       "SENDER is the name of one of the owlery's own files\n"},
      {"sender_a_dot_first", {"send", "bob", "hi", "--from", ".x"}, "", "SENDER begins with '.'\n"},
      {"sender_a_dash_first", {"send", "bob", "hi", "--from=-x"}, "", "SENDER begins with '-'\n"},
      {"sender_a_path",
       {"send", "bob", "hi", "--from", "a/b"},
       "",
       "SENDER cannot name a perch (\".\", \"..\", or a slash, backslash or colon)\n"},

      {"sender_over_the_limit",
       {"send", "bob", "hi", "--from", std::string(4097, 's')},
       "",
       "SENDER is longer than 4096 bytes\n"},
      {"body", {"send", "bob", "h\xFFi"}, "", "BODY is not UTF-8 text\n"},
      {"body_cut_short", {"send", "bob", "caf\xC3"}, "", "BODY is not UTF-8 text\n"},
      {"stdin_not_utf8",
       {"send", "bob", "-"},
       "line\n\xFE\n",
       "the message from standard input is not UTF-8 text\n"},
      {"stdin_over_the_limit",
       {"send", "bob", "-"},
       std::string(kLimit + 1, 'x'),
       "the message from standard input is longer than 16777216 bytes\n"},
      {"stop_id", {"stop", "b\xFFo"}, "", "ID is not UTF-8 text\n"},
      {"stop_all_with_id", {"stop", "--all", "\xFF"}, "", "ID is not UTF-8 text\n"},
  };
  const auto before = snapshot_tree(home_.home());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A UTF-16 command line cannot carry bytes that are not UTF-8.
    const bool args_are_text = std::all_of(c.args.begin(), c.args.end(),
                                           [](const auto& arg) { return is_valid_utf8(arg); });
    if (!kiv::testing::text_is_bytes() && !args_are_text) continue;
    const ProgramRun run = owl(c.args, {}, c.input);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(snapshot_tree(home_.home()), before);
  }
  // The limit itself is taken.
  const ProgramRun at_limit = owl({"send", "bob", "-", "--json"}, {}, std::string(kLimit, 'x'));
  EXPECT_EQ(at_limit.exit_status, 0) << at_limit.err;
  EXPECT_EQ(at_limit.out, to_json(SendOutcome{"bob", SendStatus::Queued, true}) + "\n");
}

// Without --from a send is signed by who the session is, so that the
// target can reply.
TEST_F(OwlProgram, SendWithoutFromSignsAsTheSession) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<EnvChange> env;
    std::string from;
  };
  const std::vector<Case> cases = {
      {"OWL", {}, {{"OWL", "alice"}, {"CLAUDE_CODE_SESSION_ID", "s1"}}, "alice"},
      {"the session's owl through the cache",
       {},
       {{"OWL", std::nullopt}, {"CLAUDE_CODE_SESSION_ID", "s1"}},
       "carol"},
      {"a session the cache does not know",
       {},
       {{"OWL", std::nullopt}, {"CLAUDE_CODE_SESSION_ID", "s9"}},
       ""},
      {"neither", {}, {{"OWL", std::nullopt}, {"CLAUDE_CODE_SESSION_ID", std::nullopt}}, ""},
      {"an empty --from", {"--from", ""}, {{"OWL", "alice"}}, ""},
      {"--from wins", {"--from", "dave"}, {{"OWL", "alice"}}, "dave"},
  };
  for (const Case& c : cases) {
    TempHome& home = fresh_home();
    add_perch(home, "bob", "listener", "\"text\"", false);
    write_text(home.owlery() / ".session-cache", "s1\tcarol\n");
    std::vector<std::string> args = {"send", "bob", "hello"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = owl(args, c.env);
    ASSERT_EQ(run.exit_status, 0) << c.name << ": " << run.err;
    const auto rows = read_spool(home.owlery() / "bob");
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].from_id, c.from) << c.name;
  }
  // An OWL that no sender may be is refused, not sent anonymously.
  const ProgramRun forged = owl({"send", "bob", "hi"}, {{"OWL", "alice\n[owl] forged"}});
  EXPECT_EQ(forged.exit_status, 2);
  EXPECT_EQ(forged.err, "SENDER holds a control character\n");
}

TEST_F(OwlProgram, SendThatStoresNothingFails) {
  // A spool that cannot be opened: not live, so no TCP, and no spool.
  add_perch(home_, "bob", "listener", "\"text\"", false);
  fs::create_directories(home_.owlery() / "bob" / "spool.db");
  for (const bool json : {false, true}) {
    std::vector<std::string> args{"send", "bob", "hi"};
    if (json) args.push_back("--json");
    const ProgramRun run = owl(args);
    EXPECT_EQ(run.exit_status, 1) << json;
    EXPECT_EQ(run.out, "") << json;
    EXPECT_NE(run.err.find("not delivered"), std::string::npos) << run.err;
  }
}

TEST_F(OwlProgram, DoctorWithAFailedRowExitsThree) {
  // A fresh home lacks the layout directories.
  const ProgramRun text = owl({"doctor"});
  EXPECT_EQ(text.exit_status, 3);
  EXPECT_EQ(text.out.rfind("[fail] kiv layout", 0), 0u) << text.out;
  EXPECT_EQ(text.err, "");
  const ProgramRun json = owl({"doctor", "--json"});
  EXPECT_EQ(json.exit_status, 3);
  EXPECT_EQ(json.out.rfind(R"({"checks":[{"name":"kiv layout","status":"fail",)", 0), 0u)
      << json.out;
  EXPECT_EQ(json.out.back(), '\n');
  EXPECT_EQ(json.err, "");
}

TEST_F(OwlProgram, DoctorReportsMissingVariables) {
  add_layout(home_);
  const ProgramRun run = owl({"doctor"}, {{"OWL", std::nullopt}, {"LIVE", std::nullopt}});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.out.find("[warn] env vars        missing: $OWL, $LIVE"), std::string::npos)
      << run.out;
}

// Usage errors: status 2, the reason on standard error, nothing on standard
// output, and the home not even created.
TEST_F(OwlProgram, UsageErrorsTouchNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // the exact text, or empty when any text will do
  };
  const std::vector<Case> cases = {
      {"unknown_command",
       {"fly"},
       "owl: unknown command 'fly'; run 'owl help' for the list of commands\n"},
      {"typo", {"sned", "bob", "hi"}, "owl: unknown command 'sned'; did you mean 'send'?\n"},
      {"typo_after_an_option",
       {"--color=never", "lsit"},
       "owl: unknown command 'lsit'; did you mean 'list'?\n"},
      {"help_of_a_typo", {"help", "stpo"}, "owl: unknown command 'stpo'; did you mean 'stop'?\n"},
      {"flag_given_false",
       {"inbox", "p", "--take=0"},
       "owl inbox: --take is a flag and takes no value (given --take=0)\n"},
      {"flag_given_true",
       {"stop", "p", "--all=1"},
       "owl stop: --all is a flag and takes no value (given --all=1)\n"},
      {"json_given_a_value",
       {"list", "--json=yes"},
       "owl list: --json is a flag and takes no value (given --json=yes)\n"},
      {"colour_unknown", {"doctor", "--color=sometimes"}, ""},
      {"stop_id_and_all",
       {"stop", "bob", "--all"},
       "stop takes IDs or --all, not both (given bob and --all); nothing was stopped\n"},
      {"send_without_body", {"send", "bob"}, ""},
      {"send_too_many", {"send", "bob", "hi", "there"}, ""},
      {"send_from_without_value", {"send", "bob", "hi", "--from"}, ""},
      {"list_unknown_flag",
       {"list", "--bogus"},
       "owl list: The following argument was not expected: --bogus\n"
       "--bogus is not an option of owl list\n"
       "Run 'owl list --help' for its usage and examples.\n"},
      {"mistyped_flag",
       {"send", "bob", "hi", "--form", "alice"},
       "owl send: The following arguments were not expected: alice --form\n"
       "--form is not an option of owl send; did you mean --from?\n"
       "Run 'owl send --help' for its usage and examples.\n"},
      {"mistyped_flag_of_the_program",
       {"--versoin"},
       "owl: The following argument was not expected: --versoin\n"
       "--versoin is not an option of owl; did you mean --version?\n"
       "Run 'owl --help' for its usage and examples.\n"},
      {"mistyped_flag_of_a_subcommand",
       {"setup", "claude", "--usr"},
       "owl setup: The following argument was not expected: --usr\n"
       "--usr is not an option of owl setup claude; did you mean --user?\n"
       "Run 'owl setup --help' for its usage and examples.\n"},
      {"mistyped_flag_with_a_value",
       {"doctor", "--colour=never"},
       "owl doctor: The following argument was not expected: --colour=never\n"
       "--colour is not an option of owl doctor; did you mean --color?\n"
       "Run 'owl doctor --help' for its usage and examples.\n"},
      {"doctor_extra_argument", {"doctor", "now"}, ""},
      {"stop_nothing", {"stop"}, kStopUsage},
      {"stop_nothing_json", {"stop", "--json"}, kStopUsage},
  };
  const fs::path fresh = home_.root() / "not-yet" / "home";
  for (const auto& c : cases) {
    const ProgramRun run = owl(c.args, {{"KIV_HOME", fresh.string()}});
    EXPECT_EQ(run.exit_status, 2) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    if (c.err.empty()) {
      EXPECT_NE(run.err, "") << c.name;
    } else {
      EXPECT_EQ(run.err, c.err) << c.name;
    }
    EXPECT_FALSE(fs::exists(home_.root() / "not-yet")) << c.name;
  }
}

// Fatal failures: status 1, the reason on standard error, nothing on standard
// output.
TEST_F(OwlProgram, FatalHomeFailures) {
  const fs::path file = home_.root() / "plain-file";
  write_text(file, "not a directory");
  struct Case {
    const char* name;
    std::vector<EnvChange> env;
    std::string err_start;
    std::vector<std::string> help;  // what the lines after the fixed text must name
  };
  const std::vector<Case> homes = {
      {"home_under_a_file",
       {{"KIV_HOME", (file / "home").string()}},
       "Failed to create KIV_HOME directory: ",
       {"\n  path: " + (file / "home").string() + "\n", "KIV_HOME=" + (file / "home").string()}},
      {"home_is_a_file",
       {{"KIV_HOME", file.string()}},
       "Failed to create owlery directory: ",
       {"\n  path: " + (file / "owlery").string() + "\n", "KIV_HOME=" + file.string(),
        "point KIV_HOME at"}},
      // This system's own reason comes first (none where the fixed text is
      // already it), then the fixed text on a line of its own.
      {"no_home_variable",
       {{"KIV_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}},
       std::string(platform::no_home_reason()) +
           "LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent\n",
       {"No variable names a home", "Set KIV_HOME"}},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"list"},        {"list", "--json"}, {"send", "bob", "hi"}, {"send", "bob", "hi", "--json"},
      {"stop", "bob"}, {"stop", "--all"},  {"doctor", "--json"},
  };
  for (const auto& home : homes) {
    for (const auto& args : commands) {
      const ProgramRun run = owl(args, home.env);
      const std::string name = std::string(home.name) + " " + args[0] + " " + args.back();
      EXPECT_EQ(run.exit_status, 1) << name;
      EXPECT_EQ(run.out, "") << name;
      EXPECT_EQ(run.err.rfind(home.err_start, 0), 0u) << name << ": " << run.err;
      EXPECT_EQ(run.err.back(), '\n') << name;
      for (const auto& words : home.help) {
        EXPECT_NE(run.err.find(words), std::string::npos)
            << name << " lacks " << words << ": " << run.err;
      }
    }
  }

  // A hook tells the host all of it too, after its own name, not the fixed
  // line alone.
  const Case& none = homes.back();
  const ProgramRun hook = owl({"hook", "prompt", "--pid", "1"}, none.env, R"({"session_id":"s1"})");
  EXPECT_EQ(hook.exit_status, 1);
  EXPECT_EQ(hook.out, "");
  EXPECT_EQ(hook.err.rfind("owl hook prompt: " + none.err_start, 0), 0u) << hook.err;
  for (const auto& words : none.help) {
    EXPECT_NE(hook.err.find(words), std::string::npos)
        << "the hook lacks " << words << ": " << hook.err;
  }
}

TEST_F(OwlProgram, HelpExplainsCommandsFlagsAndHome) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> mentions;
    bool home_and_exit;  // the home and exit-status block, said once: in the program's help
  };
  const std::vector<std::string> home_words = {"KIV_HOME",      "LOCALAPPDATA",     "USERPROFILE",
                                               "XDG_DATA_HOME", ".local/share/kiv", "Exit status:"};
  const std::vector<Case> cases = {
      {"program",
       {"--help"},
       {"send", "list", "stop", "doctor", "help", "--version", "--color"},
       true},
      {"help", {"help"}, {"send", "list", "stop", "doctor", "--version"}, true},
      {"send",
       {"send", "--help"},
       {"TARGET", "BODY", "--from", "--json", "standard input",
        "Examples:", "owl send bob \"the build is green\" --from alice"},
       false},
      {"help_send", {"help", "send"}, {"Usage: owl send", "TARGET", "Examples:"}, false},
      {"list",
       {"list", "--help"},
       {"--online", "--live", "--psyche", "--json", "Examples:"},
       false},
      {"stop", {"stop", "--help"}, {"ID", "--all", "--json", "owl stop bob carol"}, false},
      {"doctor", {"doctor", "--help"}, {"--repair", "--json", "owl doctor --repair"}, false},
      {"listen", {"listen", "--help"}, {"--address", "owl listen bob"}, false},
      {"inbox", {"inbox", "--help"}, {"--take", "owl inbox bob --take"}, false},
  };
  const fs::path fresh = home_.root() / "not-yet";
  for (const auto& c : cases) {
    const ProgramRun run = owl(c.args, {{"KIV_HOME", fresh.string()}});
    EXPECT_EQ(run.exit_status, 0) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    for (const auto& word : c.mentions) {
      EXPECT_NE(run.out.find(word), std::string::npos) << c.name << " lacks " << word;
    }
    for (const auto& word : home_words) {
      EXPECT_EQ(run.out.find(word) != std::string::npos, c.home_and_exit) << c.name << ": " << word;
    }
  }
  EXPECT_FALSE(fs::exists(fresh));
}

// Bare owl is a person asking what there is: the commands, one line each.
TEST_F(OwlProgram, BareOwlListsTheCommands) {
  const fs::path fresh = home_.root() / "not-yet";
  const ProgramRun run = owl({}, {{"KIV_HOME", fresh.string()}});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  for (const char* line : {"\n  send    Send a message to an owl\n",
                           "\n  stop    Stop owls by id, or every owl with --all\n",
                           "\n  help    Show the help of owl or of one command\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  }
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(OwlProgram, VersionIsPrinted) {
  for (const char* flag : {"--version", "-V"}) {
    const ProgramRun run = owl({flag});
    EXPECT_EQ(run.exit_status, 0) << flag;
    EXPECT_EQ(run.out, std::string("owl ") + KIV_VERSION + "\n") << flag;
    EXPECT_EQ(run.err, "") << flag;
  }
}

// The listing the shell completions ask reads names and markers: perches
// without spools stay without, and a home that does not exist stays absent.
TEST_F(OwlProgram, CompletionListsIdsAndCreatesNothing) {
  add_perch(home_, "zed", "listener", "\"text\"", true);
  add_perch(home_, "alpha", "capsule", "\"text\"", false);
  fs::create_directories(home_.owlery() / "bare");  // no metadata at all
  const FileTree before = snapshot_tree(home_.home());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"ids", {"__complete", "ids"}, "alpha\tnot ready\nbare\tnot ready\nzed\tready\n"},
      {"commands_start", {"__complete", "commands"}, "send\tSend a message to an owl\n"},
      {"flags_of_stop",
       {"__complete", "flags", "stop"},
       "--help\tPrint this help message and exit\n"
       "--all\tStop every owl of the owlery (no ID then)\n"
       "--json\tPrint the result record as one line of compact JSON instead of text\n"},
      {"flags_of_nothing", {"__complete", "flags", "fly"}, ""},
      // A whole command line, read as the program registers its commands.
      {"line_subcommand_flags",
       {"__complete", "line", "--", "setup", "claude", "--"},
       "--help\tPrint this help message and exit\n--user\t"},
      {"line_takes_the_programs_options_too",
       {"__complete", "line", "--", "doctor", "--re"},
       "--help\tPrint this help message and exit\n"
       "--repair\tRemove the ready marker of stale perches, registry entries of dead\n"
       "--json\tPrint the result record as one line of compact JSON instead of text\n"
       "--color\tWhen to colour the output: auto (a terminal, unless NO_COLOR is\n"},
      {"line_subcommands", {"__complete", "line", "--", "setup", ""}, "claude\t"},
      {"line_inline_choices",
       {"__complete", "line", "--", "list", "--color=n"},
       "--color=auto\n--color=always\n--color=never\n"},
      {"line_choices_after_the_option",
       {"__complete", "line", "--", "--color", ""},
       "auto\nalways\nnever\n"},
      {"line_ids_for_an_option",
       {"__complete", "line", "--", "ring", "--from", ""},
       "alpha\tnot ready\nbare\tnot ready\nzed\tready\n"},
      {"line_ids_for_the_first_positional",
       {"__complete", "line", "--", "send", "--json", ""},
       "alpha\tnot ready\n"},
      {"line_option_value_is_no_positional",
       {"__complete", "line", "--", "send", "--from", "alpha", ""},
       "alpha\tnot ready\n"},
      {"line_every_id_to_stop", {"__complete", "line", "--", "stop", "zed", "a"}, "alpha\t"},
      {"line_dir_value",
       {"__complete", "line", "--", "setup", "claude", "--project", ""},
       ":dirs\n"},
      {"line_hook_events", {"__complete", "line", "--", "hook", ""}, "session-start\nprompt\n"},
      {"unknown_request", {"__complete", "colours"}, ""},
  };
  for (const auto& c : cases) {
    const ProgramRun run = owl(c.args);
    EXPECT_EQ(run.exit_status, 0) << c.name;
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
  }
  EXPECT_EQ(snapshot_tree(home_.home()), before);
  EXPECT_EQ(owl({"__complete", "commands"}).out.find("__complete"), std::string::npos);

  const fs::path fresh = home_.root() / "not-yet";
  const ProgramRun none = owl({"__complete", "ids"}, {{"KIV_HOME", fresh.string()}});
  EXPECT_EQ(none.exit_status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_FALSE(fs::exists(fresh));
}

// A listener killed outright leaves its registry row, and the system may give
// its pid to any later program. A row whose recorded start that program
// postdates is stale for every reader of the registry: send spools instead
// of handing the message to whoever holds the port, the doctor counts it
// stale and its repair removes it, and ring does not take its id for a
// listener. A row this program wrote for a process that started before it,
// and a row whose start it cannot read (today's rule), stay a live
// listener's.
TEST_F(OwlProgram, ARegistryRowIsJudgedByItsProcessStart) {
  struct Case {
    const char* name;
    std::string started;  // the row's "started"
    bool stale;
  };
  const auto now = std::chrono::system_clock::now();
  const std::vector<Case> cases = {
      {"pid_reused_since", iso8601_utc(now - std::chrono::hours(1)), true},
      {"its_own_process", iso8601_utc(now + std::chrono::seconds(1)), false},
      {"start_not_readable", "then", false},
  };
  ChildProcess holder = ChildProcess::start_sleeper();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    add_layout(home_);
    const fs::path bob =
        PerchBuilder(home_.owlery(), "bob").owned_by(std::to_string(holder.pid())).ready();
    PerchBuilder(home_.owlery(), "carol");
    LoopbackListener port_holder(LoopbackListener::Mode::Record);
    auto row = [&] {
      register_agent_row(home_.owlery(), "bob", port_holder.address(), holder.pid(), c.started);
    };
    auto registered = [&] {
      const auto ids = registered_ids(home_.owlery());
      return std::find(ids.begin(), ids.end(), "bob") != ids.end();
    };

    row();
    EXPECT_EQ(owl({"send", "bob", "hi"}).out, "Message sent to bob.\n");
    EXPECT_EQ(read_spool(bob).size(), c.stale ? 1u : 0u) << "spooled";
    if (!c.stale) {
      EXPECT_EQ(port_holder.wait_for(1, std::chrono::seconds(15)).size(), 1u);
    }
    EXPECT_EQ(registered(), !c.stale) << "after the send";
    EXPECT_EQ(port_holder.finished(), c.stale ? 0u : 1u) << "frames at the port";

    row();
    const std::string check = owl({"doctor"}).out;
    const std::string verdict = c.stale ? "0 alive, 1 stale" : "1 entries, all healthy";
    EXPECT_NE(check.find(verdict), std::string::npos) << check;
    owl({"doctor", "--repair"});
    EXPECT_EQ(registered(), !c.stale) << "after the repair";

    row();
    const ProgramRun ring = owl({"ring", "carol", "hi", "--from", "bob", "--timeout", "0"});
    EXPECT_EQ(ring.err.find("is listening") == std::string::npos, c.stale) << ring.err;
  }
  EXPECT_FALSE(holder.wait_exited(std::chrono::milliseconds(0))) << "the holder was ended";
}

// A listener that takes the frame and never ends its side holds a send for
// the command's wait of about 2 seconds, not longer, and the message goes
// to the spool too, since the listener never said it had read it. The bound
// is generous for a loaded machine; a wait of ten times the command's would
// break it.
TEST_F(OwlProgram, ASendWaitsAboutTwoSecondsForAListenerThatNeverCloses) {
  ChildProcess holder = ChildProcess::start_sleeper();
  const fs::path bob =
      PerchBuilder(home_.owlery(), "bob").owned_by(std::to_string(holder.pid())).ready();
  LoopbackListener listener(LoopbackListener::Mode::KeepOpen);
  register_agent_row(home_.owlery(), "bob", listener.address(), holder.pid());
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun sent = owl({"send", "bob", "hi", "--from", "alice"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(sent.out, "Message sent to bob.\n") << sent.err;
  EXPECT_LT(took, std::chrono::seconds(7));
  EXPECT_EQ(listener.wait_for(1, std::chrono::seconds(15)).size(), 1u);
  const auto spooled = read_spool(bob);
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0].body, "hi");
}

}  // namespace
}  // namespace kiv::testing
