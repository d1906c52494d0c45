// `owl setup claude` on the user's files as the built program: the file from
// before owl survives every later run, a program rewriting the file at the
// same time keeps its changes, the project's local files, and the PATH note.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "owl_program.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class SetupFiles : public OwlProgram {
 protected:
  ProgramRun setup(std::vector<std::string> args, std::vector<EnvChange> env = {}) const {
    args.insert(args.begin(), {"setup", "claude"});
    env.push_back({"HOME", home_.root().string()});
    return owl(std::move(args), std::move(env));
  }
  fs::path settings() const { return home_.root() / ".claude" / "settings.json"; }
  fs::path user_mcp() const { return home_.root() / ".claude.json"; }
};

TEST_F(SetupFiles, TheFileFromBeforeOwlSurvivesEveryLaterRun) {
  const std::string original = "{\n  \"model\": \"opus\",\n  \"n\": 1E2\n}\n";
  write_text(settings(), original);
  const fs::path kept = settings().string() + ".before-owl";
  const fs::path backup = settings().string() + ".bak";

  ASSERT_EQ(setup({}).exit_status, 0);
  EXPECT_EQ(read_text(kept), original);
  EXPECT_EQ(read_text(backup), original);

  // The user edits the file; the next change backs that up, and the file
  // from before owl stays.
  std::string edited = read_text(settings());
  edited.insert(edited.find("\"model\""), "\"theme\": \"dark\",\n  ");
  write_text(settings(), edited);
  ASSERT_EQ(setup({"--no-wake"}).exit_status, 0);
  EXPECT_EQ(read_text(backup), edited);
  EXPECT_EQ(read_text(kept), original);

  for (const char* step : {"--remove", "", "--remove", ""}) {
    const ProgramRun run = setup(std::string(step).empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{step});
    ASSERT_EQ(run.exit_status, 0) << step << ": " << run.err;
    EXPECT_EQ(read_text(kept), original) << "after " << step;
  }
  // Taken out again, the file is the user's last edit without owl's lines.
  ASSERT_EQ(setup({"--remove"}).exit_status, 0);
  std::string expected = original;
  expected.insert(expected.find("\"model\""), "\"theme\": \"dark\",\n  ");
  EXPECT_EQ(read_text(settings()), expected);
}

// Rewrites `path` in place every millisecond, as the host rewrites its
// files: reads it, sets "counter" one higher than the last it wrote, writes
// it back. A counter found lower than the last written is a change of ours
// that another writer replaced.
class BusyWriter final {
 public:
  explicit BusyWriter(fs::path path) : path_(std::move(path)), thread_([this] { run(); }) {}
  ~BusyWriter() { stop(); }

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int lost() const { return lost_; }
  int writes() const { return writes_; }
  long long last() const { return last_; }

 private:
  void run() {
    while (!done_) {
      std::string text;
      try {
        text = read_text(path_);
      } catch (...) {
        continue;
      }
      Json json = Json::parse(text, nullptr, false);
      if (json.is_discarded() || !json.is_object()) continue;  // caught mid-write
      const long long seen = json.value("counter", 0LL);
      const long long last = last_;
      if (seen < last) ++lost_;
      last_ = std::max(seen, last) + 1;
      json["counter"] = last_.load();
      const std::string out = json.dump(2) + "\n";
      const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, out.data(), out.size());
        ::close(fd);
        ++writes_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  fs::path path_;
  std::atomic<bool> done_{false};
  std::atomic<int> lost_{0};
  std::atomic<int> writes_{0};
  std::atomic<long long> last_{0};
  std::thread thread_;
};

TEST_F(SetupFiles, AProgramRewritingTheFilesMeanwhileKeepsItsChanges) {
  write_text(settings(), "{\n  \"counter\": 0\n}\n");
  write_text(user_mcp(), "{\n  \"counter\": 0\n}\n");
  BusyWriter settings_writer(settings());
  BusyWriter mcp_writer(user_mcp());
  for (int run = 0; run < 40; ++run) {
    const ProgramRun done = setup(run % 2 == 0 ? std::vector<std::string>{"--mcp"}
                                               : std::vector<std::string>{"--mcp", "--remove"});
    // A run may give up when the file never holds still (a slow build under
    // load may find no moment at all): it says so and writes nothing.
    if (done.exit_status != 0) {
      EXPECT_NE(done.err.find("kept changing"), std::string::npos) << done.err;
    }
  }
  settings_writer.stop();
  mcp_writer.stop();
  EXPECT_GT(settings_writer.writes(), 40);
  // A writer that reads in the microseconds between a trade and its trade
  // back sees setup's text for a moment: rare, where replacing without the
  // check loses the other writer's change in most runs (36 of 40 here).
  EXPECT_LE(settings_writer.lost(), 4) << "changes of the other writer lost in settings.json";
  EXPECT_LE(mcp_writer.lost(), 4) << "changes of the other writer lost in .claude.json";

  // Alone again, setup puts its entries beside the other writer's last change.
  ASSERT_EQ(setup({"--mcp"}).exit_status, 0);
  const Json hooks = Json::parse(read_text(settings()));
  EXPECT_EQ(hooks["counter"], settings_writer.last());
  EXPECT_EQ(hooks["hooks"].size(), 5u);
  const Json servers = Json::parse(read_text(user_mcp()));
  EXPECT_EQ(servers["counter"], mcp_writer.last());
  EXPECT_EQ(servers["mcpServers"]["owl"]["command"], kOwl);
}

TEST_F(SetupFiles, LocalWritesTheProjectsUncommittedFilesAndTheHomeGoesToTheServer) {
  const fs::path project = home_.root() / "web";
  fs::create_directories(project);
  const ProgramRun run = setup({"--local", "--project", project.string(), "--mcp"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(Json::parse(read_text(project / ".claude" / "settings.local.json"))["hooks"].size(),
            5u);
  EXPECT_FALSE(fs::exists(project / ".claude" / "settings.json"));
  EXPECT_FALSE(fs::exists(project / ".mcp.json"));
  const Json user = Json::parse(read_text(user_mcp()));
  const Json& server = user["projects"][fs::canonical(project).string()]["mcpServers"]["owl"];
  EXPECT_EQ(server["command"], kOwl);
  // The server starts with a minimal environment: the home it must use
  // goes with it.
  EXPECT_EQ(server["env"]["KIV_HOME"], home_text());
  EXPECT_FALSE(user.contains("mcpServers"));

  ASSERT_EQ(setup({"--local", "--project", project.string(), "--mcp", "--remove"}).exit_status, 0);
  EXPECT_FALSE(
      Json::parse(read_text(user_mcp()))["projects"][fs::canonical(project).string()].contains(
          "mcpServers"));
}

TEST_F(SetupFiles, SaysSoWhenOwlOnPathIsNotThisProgram) {
  struct Case {
    const char* name;
    std::string path;
    bool note;
  };
  const Case cases[] = {
      {"not on PATH", "/usr/bin:/bin", true},
      {"this owl's directory on PATH", fs::path(kOwl).parent_path().string() + ":/usr/bin", false},
  };
  for (const Case& c : cases) {
    const ProgramRun run = setup({"--print"}, {{"PATH", c.path}});
    ASSERT_EQ(run.exit_status, 0) << c.name << ": " << run.err;
    const ProgramRun installed = setup({}, {{"PATH", c.path}});
    ASSERT_EQ(installed.exit_status, 0) << c.name << ": " << installed.err;
    EXPECT_EQ(installed.out.find("not this program") != std::string::npos, c.note)
        << c.name << ": " << installed.out;
  }
}

}  // namespace
}  // namespace kiv::testing
