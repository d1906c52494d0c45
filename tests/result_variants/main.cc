// Entry of the verification program: hands the case table and the command
// line to GoogleTest and ends with 0 when every selected case passed, 101
// otherwise (a failed case, or a command line that is not accepted).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "case_table.h"
#include "common/platform/program.h"

namespace {

constexpr int kFailureExit = 101;
constexpr const char* kSuite = "result_variants";

// GoogleTest's own options. GoogleTest answers an unknown --gtest_ option by
// printing its help and running nothing, which would exit 0; we refuse it.
constexpr std::string_view kRunnerFlags[] = {
    "also_run_disabled_tests",
    "break_on_failure",
    "brief",
    "catch_exceptions",
    "color",
    "death_test_style",
    "death_test_use_fork",
    "fail_fast",
    "filter",
    "flagfile",
    "list_tests",
    "output",
    "print_time",
    "print_utf8",
    "random_seed",
    "repeat",
    "recreate_environments_when_repeating",
    "shuffle",
    "stack_trace_depth",
    "stream_result_to",
    "throw_on_failure",
};

bool is_help(std::string_view arg) {
  return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?" || arg == "--gtest_help";
}

// True for an option GoogleTest knows: --gtest_NAME or --gtest_NAME=VALUE.
bool is_runner_flag(std::string_view arg) {
  for (std::string_view prefix : {"--gtest_", "-gtest_", "/gtest_"}) {
    if (arg.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = arg.substr(prefix.size());
    std::string_view name = rest.substr(0, rest.find('='));
    for (std::string_view known : kRunnerFlags) {
      if (name == known) return true;
    }
    return false;
  }
  return false;
}

void print_usage(std::FILE* out) {
  std::fprintf(out,
               "usage: result_variants [WORD ...] [--gtest_OPTION ...]\n"
               "Runs the verification cases. Each WORD selects the cases whose name\n"
               "contains it (several words select the union); no word selects all.\n"
               "Exit status: 0 when every selected case passed, 101 otherwise.\n\n");
}

class CaseTest : public ::testing::Test {
 public:
  explicit CaseTest(void (*function)()) : function_(function) {}
  void TestBody() override { function_(); }

 private:
  void (*function_)();
};

}  // namespace

int main(int raw_argc, char** raw_argv) {
  kiv::platform::use_binary_stdio();
  kiv::platform::ProgramArguments args(raw_argc, raw_argv);
  const int argc = args.argc();
  char** argv = args.argv();
  std::vector<std::string> words;
  std::vector<char*> runner_args{argv[0]};
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (is_help(arg)) {
      help = true;
      runner_args.push_back(argv[i]);
    } else if (is_runner_flag(arg)) {
      runner_args.push_back(argv[i]);
    } else if (!arg.empty() && (arg[0] == '-' || arg[0] == '/')) {
      std::fprintf(stderr, "result_variants: unknown option '%s'\n", argv[i]);
      print_usage(stderr);
      return kFailureExit;
    } else {
      words.emplace_back(arg);
    }
  }
  if (help) print_usage(stdout);

  int runner_argc = static_cast<int>(runner_args.size());
  runner_args.push_back(nullptr);
  ::testing::InitGoogleTest(&runner_argc, runner_args.data());
  // GoogleTest takes out every option it accepted; one left behind had a
  // value it refused (say --gtest_repeat=abc), which it would only warn about.
  for (int i = 1; i < runner_argc; ++i) {
    if (is_help(runner_args[static_cast<std::size_t>(i)])) continue;
    std::fprintf(stderr, "result_variants: option not accepted: '%s'\n",
                 runner_args[static_cast<std::size_t>(i)]);
    return kFailureExit;
  }

  // A word that selects no case is most likely a typo; the run goes on with
  // what the other words selected, as the exit status rules say.
  for (const auto& word : words) {
    bool any = false;
    for (const auto& c : kiv::variants::case_table()) {
      any = any || c.name.find(word) != std::string_view::npos;
    }
    if (!any) {
      std::fprintf(stderr, "result_variants: warning: '%s' selects no case\n", word.c_str());
    }
  }
  for (const auto& c : kiv::variants::case_table()) {
    bool selected = words.empty();
    for (const auto& word : words) {
      if (c.name.find(word) != std::string_view::npos) selected = true;
    }
    if (!selected || c.ignored) continue;
    std::string name(c.name);
    std::string file(c.source_file);
    auto function = c.function;
    ::testing::RegisterTest(kSuite, name.c_str(), nullptr, nullptr, file.c_str(),
                            static_cast<int>(c.start_line),
                            [function]() -> ::testing::Test* { return new CaseTest(function); });
  }

  return RUN_ALL_TESTS() == 0 ? 0 : kFailureExit;
}
