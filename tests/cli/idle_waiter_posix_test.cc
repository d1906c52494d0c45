// The idle waiter end to end: a fake host that fires Stop as the agent host
// does (the synchronous stop hook, then the background waiter as a process
// of its own that the host does not wait for), and the built owl as the
// hooks. Waits are bounded generously: they prove what happens, not how fast.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/owlery/names.h"
#include "owl_program.h"
#include "support/pipe_text.h"
#include "support/program_run.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Far beyond any wake on a loaded machine.
constexpr auto kBound = 20s;

// In the host: starts `command` with /bin/sh, `input` on its standard input.
pid_t start_child(const std::string& command, const std::string& input, int out_fd) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    if (out_fd >= 0) ::dup2(out_fd, 1);
    ::close(in[0]);
    ::close(in[1]);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  (void)write_whole(in[1], input);
  ::close(in[1]);
  return pid;
}

// A session host: lives until killed or dropped; runs a synchronous hook and
// waits for it, or starts a background hook and goes on.
class WaitingHost final {
 public:
  WaitingHost() {
    int requests[2], replies[2];
    if (::pipe(requests) != 0 || ::pipe(replies) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(requests[1]);
      ::close(replies[0]);
      ::unsetenv("OWL");
      ::signal(SIGPIPE, SIG_IGN);
      for (;;) {
        const auto kind = receive_text(requests[0]);
        const auto command = kind ? receive_text(requests[0]) : std::nullopt;
        const auto input = command ? receive_text(requests[0]) : std::nullopt;
        if (!input) ::_exit(0);
        if (*kind == "async") {
          (void)start_child(*command, *input, -1);
          if (!send_text(replies[1], "started")) ::_exit(1);
          continue;
        }
        int out[2];
        if (::pipe(out) != 0) ::_exit(1);
        const pid_t child = start_child(*command, *input, out[1]);
        ::close(out[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) break;
          text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (!send_text(replies[1], std::to_string(code)) || !send_text(replies[1], text)) {
          ::_exit(1);
        }
      }
    }
    ::close(requests[0]);
    ::close(replies[1]);
    requests_ = requests[1];
    replies_ = replies[0];
  }
  WaitingHost(const WaitingHost&) = delete;
  WaitingHost& operator=(const WaitingHost&) = delete;
  ~WaitingHost() {
    ::close(requests_);
    ::close(replies_);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Runs a hook and waits for it: its status and standard output.
  std::pair<int, std::string> hook(const std::string& command, const std::string& input) {
    ask("sync", command, input);
    const auto status = receive_text(replies_);
    const auto out = receive_text(replies_);
    if (!status || !out) throw std::runtime_error("the fake host did not answer");
    return {std::stoi(*status), *out};
  }

  // Starts a background hook and does not wait for it.
  void start(const std::string& command, const std::string& input) {
    ask("async", command, input);
    if (!receive_text(replies_)) throw std::runtime_error("the fake host did not answer");
  }

  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  void ask(const std::string& kind, const std::string& command, const std::string& input) {
    if (!send_text(requests_, kind) || !send_text(requests_, command) ||
        !send_text(requests_, input)) {
      throw std::runtime_error("the fake host is gone");
    }
  }

  pid_t pid_ = -1;
  int requests_ = -1;
  int replies_ = -1;
  bool reaped_ = false;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = kBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// How one background waiter ended: its status and standard error.
struct Ended {
  int status = -1;
  std::string err;
};

class IdleSession : public OwlProgram {
 protected:
  // One session of a fake host in project directory `name`.
  struct Session {
    std::string id;
    std::string session_id;
    fs::path cwd;
    std::unique_ptr<WaitingHost> host = std::make_unique<WaitingHost>();
  };

  std::string command(const std::string& event, const std::string& extra = {}) const {
    return "'" + kOwl + "' hook " + event + extra;
  }

  static std::string input(const Session& s, const std::string& event) {
    return Json{{"session_id", s.session_id},
                {"cwd", s.cwd.string()},
                {"hook_event_name", event},
                {"stop_hook_active", false}}
        .dump();
  }

  Session join(const std::string& name) {
    Session s;
    s.id = name;
    s.session_id = "sess-" + name;
    s.cwd = home_.root() / name;
    fs::create_directories(s.cwd);
    const auto [status, out] = s.host->hook(command("session-start"), input(s, "SessionStart"));
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("the owl \"" + name + "\""), std::string::npos) << out;
    return s;
  }

  fs::path perch(const Session& s) const { return home_.owlery() / s.id; }
  fs::path idle_ready(const Session& s) const { return names::idle_ready(perch(s)); }

  // Fires Stop as the host does: the stop hook, waited for, then the waiter
  // in the background, its standard error and status kept in files of their
  // own. Returns the waiter's number.
  int stop(Session& s, const std::string& redirect = "2>") {
    const auto [status, out] = s.host->hook(command("stop"), input(s, "Stop"));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "") << "the stop hook found mail";
    return start_waiter(s, redirect);
  }

  int start_waiter(Session& s, const std::string& redirect = "2>", const std::string& extra = {}) {
    const int n = next_waiter_++;
    const fs::path base = home_.root() / ("waiter-" + std::to_string(n));
    const std::string err = redirect == "2>" ? "2>'" + base.string() + ".err'" : redirect;
    s.host->start(command("idle", extra) + " " + err + "; echo $? >'" + base.string() +
                      ".tmp'; mv '" + base.string() + ".tmp' '" + base.string() + ".status'",
                  input(s, "Stop"));
    return n;
  }

  std::optional<Ended> ended(int n) const {
    const fs::path base = home_.root() / ("waiter-" + std::to_string(n));
    if (!fs::exists(base.string() + ".status")) return std::nullopt;
    return Ended{std::stoi(read_text(base.string() + ".status")),
                 read_text(base.string() + ".err")};
  }

  std::optional<Ended> wait_end(int n) const {
    std::optional<Ended> end;
    eventually([&] { return (end = ended(n)).has_value(); });
    return end;
  }

  // Waits until waiter `n` stands: its marker raised, naming a waiter.
  bool waiting(const Session& s) const {
    return eventually([&] { return read_text(idle_ready(s)).starts_with("waiter "); });
  }

  std::string prompt_context(Session& s) {
    const auto [status, out] = s.host->hook(command("prompt"), input(s, "UserPromptSubmit"));
    EXPECT_EQ(status, 0);
    if (out.empty()) return {};
    return Json::parse(out)["hookSpecificOutput"]["additionalContext"].get<std::string>();
  }

  void send(const Session& to, const std::string& body, const std::string& from = "bob") {
    const ProgramRun run = owl({"send", to.id, body, "--from", from});
    ASSERT_EQ(run.exit_status, 0) << run.err;
  }

  int next_waiter_ = 0;
};

TEST_F(IdleSession, MailAfterTheStopWakesTheSessionOnce) {
  Session s = join("alice");
  const int waiter = stop(s);
  ASSERT_TRUE(waiting(s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(ended(waiter)) << "a waiter with no mail keeps waiting";
  EXPECT_NE(owl({"list"}).out.find("  alice  idle "), std::string::npos) << owl({"list"}).out;
  EXPECT_EQ(owl({"whoami"}, {{"OWL", "alice"}}).out, "alice (live, idle: waiting for mail)\n");
  EXPECT_EQ(owl({"list", "--json"}).out.find("idle"), std::string::npos);
  send(s, "the migration is done");
  const auto end = wait_end(waiter);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, 2);
  EXPECT_EQ(count_of(end->err, "the migration is done"), 1u) << end->err;
  EXPECT_NE(end->err.find("Message from \"bob\""), std::string::npos);
  EXPECT_FALSE(fs::exists(idle_ready(s)));
  EXPECT_EQ(owl({"whoami"}, {{"OWL", "alice"}}).out, "alice (live)\n");
  // Taken: the next prompt shows nothing.
  EXPECT_EQ(prompt_context(s), "");
}

TEST_F(IdleSession, TenStopsLeaveOneWaiter) {
  Session s = join("alice");
  std::vector<int> waiters;
  for (int i = 0; i < 10; ++i) waiters.push_back(stop(s));
  const auto count_ended = [&] {
    int n = 0;
    for (const int w : waiters) n += ended(w).has_value();
    return n;
  };
  ASSERT_TRUE(eventually([&] { return count_ended() == 9; })) << count_ended() << " ended";
  for (const int w : waiters) {
    if (const auto end = ended(w)) {
      EXPECT_EQ(end->status, 0);
      EXPECT_EQ(end->err, "");
    }
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_ended(), 9) << "the newest waiter stays";
  ASSERT_TRUE(waiting(s));
  send(s, "one wake only");
  ASSERT_TRUE(eventually([&] { return count_ended() == 10; }));
  int woke = 0;
  for (const int w : waiters) {
    const auto end = ended(w);
    if (end->status == 2) {
      ++woke;
      EXPECT_EQ(count_of(end->err, "one wake only"), 1u);
    }
  }
  EXPECT_EQ(woke, 1);
}

// Every ending without mail: status 0, nothing printed, the marker gone.
TEST_F(IdleSession, QuietEndings) {
  struct Case {
    const char* name;
    std::string extra;  // added to the waiter's command
    std::function<void(Session&)> end;
  };
  const Case cases[] = {
      {"prompt", "", [this](Session& s) { EXPECT_EQ(prompt_context(s), ""); }},
      {"session_end", "",
       [this](Session& s) {
         EXPECT_EQ(s.host->hook(command("session-end"), input(s, "SessionEnd")).first, 0);
       }},
      {"host_killed", "", [](Session& s) { s.host->kill(); }},
      {"time_up", " --max-wait 2", [](Session&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = join(std::string("q-") + c.name);
    const int waiter = start_waiter(s, "2>", c.extra);
    ASSERT_TRUE(waiting(s));
    c.end(s);
    const auto end = wait_end(waiter);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 0);
    EXPECT_EQ(end->err, "");
    EXPECT_FALSE(fs::exists(idle_ready(s)));
  }
}

TEST_F(IdleSession, PromptWhileWaitingShowsTheMailThereInstead) {
  Session s = join("alice");
  const int waiter = stop(s);
  ASSERT_TRUE(waiting(s));
  EXPECT_EQ(prompt_context(s), "");
  const auto end = wait_end(waiter);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, 0);
  send(s, "seen at the prompt");
  EXPECT_EQ(count_of(prompt_context(s), "seen at the prompt"), 1u);

  // Mail and the prompt at once: one of them shows it, never both.
  const int second = stop(s);
  ASSERT_TRUE(waiting(s));
  send(s, "shown once");
  const std::string context = prompt_context(s);
  const auto racer = wait_end(second);
  ASSERT_TRUE(racer);
  EXPECT_EQ(count_of(context, "shown once") + count_of(racer->err, "shown once"), 1u)
      << context << racer->err;
  EXPECT_EQ(racer->status == 2, count_of(racer->err, "shown once") == 1);
}

TEST_F(IdleSession, StandardErrorClosedOrFullTakesNothing) {
  struct Case {
    const char* name;
    const char* redirect;
    bool waits;  // the waiter stands at all
  };
  const Case cases[] = {
      // Nowhere to write: it ends at once.
      {"closed", "2>&-", false},
      // The write of the mail fails: the mail stays.
      {"full", "2>/dev/full", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = join(std::string("e-") + c.name);
    const int waiter = stop(s, c.redirect);
    if (c.waits) {
      ASSERT_TRUE(waiting(s));
    }
    send(s, "still pending");
    const auto end = wait_end(waiter);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 0);
    EXPECT_FALSE(fs::exists(idle_ready(s)));
    EXPECT_EQ(count_of(prompt_context(s), "still pending"), 1u);
  }
}

TEST_F(IdleSession, TwoSessionsAnsweringEachOtherStopAtTheBound) {
  Session a = join("ann");
  Session b = join("ben");
  int waiter_a = stop(a);
  int waiter_b = stop(b);
  ASSERT_TRUE(waiting(a) && waiting(b));
  send(b, "ping", "ann");
  int wakes_a = 0, wakes_b = 0;
  std::string last_a, last_b;
  // Each wake is a turn that answers the other and stops again; the
  // answer goes out once the new waiter stands, so the order is fixed.
  for (int round = 0; round < 30; ++round) {
    Session* woken = nullptr;
    std::optional<Ended> end;
    const bool some = eventually(
        [&] {
          if ((end = ended(waiter_a))) {
            woken = &a;
          } else if ((end = ended(waiter_b))) {
            woken = &b;
          }
          return woken != nullptr;
        },
        5s);
    if (!some) break;
    ASSERT_EQ(end->status, 2) << end->err;
    Session& other = woken == &a ? b : a;
    (woken == &a ? wakes_a : wakes_b)++;
    (woken == &a ? last_a : last_b) = end->err;
    (woken == &a ? waiter_a : waiter_b) = stop(*woken);
    ASSERT_TRUE(waiting(*woken));
    send(other, "reply " + std::to_string(round), woken->id);
  }
  EXPECT_EQ(wakes_a, 5);
  EXPECT_EQ(wakes_b, 5);
  EXPECT_NE(last_a.find("waits for the user's next prompt"), std::string::npos) << last_a;
  EXPECT_NE(last_b.find("waits for the user's next prompt"), std::string::npos) << last_b;
  // The mail past the bound waits for the prompt, which also clears the count.
  EXPECT_EQ(count_of(prompt_context(b), "reply "), 1u);
}

}  // namespace
}  // namespace kiv::testing
