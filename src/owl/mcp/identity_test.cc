// Whose an MCP server is: the order of the sources that name the caller,
// and the perch held live for --id.
#include "owl/mcp/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "common/owlery/info_json.h"
#include "common/platform/process.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv::mcp {
namespace {

using testing::HomeTest;

// Checks the order in which find_caller tries its sources, and when HeldPerch takes, declines and
// lowers a perch. The table test builds the same small owlery for each row, with one perch for
// this process and one cached session, and varies only the inputs and the ready marker. The Held
// tests mostly pass the test process itself as host, and close an inner block to run the
// destructor before they look at the marker on disk.
platform::EnvValue env(std::optional<std::string> value) {
  if (!value) return {};
  return platform::EnvValue{platform::EnvValue::State::Present, *value};
}

struct CallerCase;
// GoogleTest finds this overload through the namespace of CallerCase and prints the row's name
// instead of its raw bytes.
void PrintTo(const CallerCase& c, std::ostream* out);

// The table fills these fields by position, so a field added or moved here shifts the values in
// the rows below. Rows that expect a caller leave out the last field.
struct CallerCase {
  const char* name;
  std::optional<std::string> id;          // --id
  bool host_is_this_process = false;      // else a host that no perch records
  std::optional<std::string> session_id;  // CLAUDE_CODE_SESSION_ID
  std::optional<std::string> owl;         // OWL
  bool host_perch_ready = true;           // the host's perch has its ready marker
  bool owlery = true;                     // the owlery is looked in at all
  std::optional<std::string> caller;      // the id found
  std::string reason_holds = "";          // a part of the reason, when none is found
};

void PrintTo(const CallerCase& c, std::ostream* out) { *out << c.name; }

class CallerOrder : public HomeTest, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(CallerOrder, FirstSourceThatNamesAValidOwlWins) {
  const CallerCase& c = GetParam();
  // "hosted" is the session's own owl, made by its hooks for this process;
  // "cached" is what the session cache names for "sess-1".
  testing::PerchBuilder hosted(home_.owlery(), "hosted");
  hosted.live("live");
  // Without the marker the perch is not live, even though its pid matches, so the search passes
  // over "hosted" and reaches "cached".
  if (c.host_perch_ready) hosted.ready();
  testing::PerchBuilder(home_.owlery(), "cached");
  // Each cache line is a session key, a tab and an owl id. The wanted key is on the second line,
  // so taking the first entry would give "other" and fail.
  testing::write_text(home_.owlery() / ".session-cache", "sess-0\tother\nsess-1\tcached\n");

  IdentityInputs inputs;
  inputs.id = c.id;
  // Zero is still a known host pid, so the perches are searched and none matches; the branch for
  // an unknown host is not taken.
  inputs.host_pid = c.host_is_this_process ? platform::current_process_id() : 0;
  inputs.session_id = env(c.session_id);
  inputs.owl = env(c.owl);
  // The files stay on disk even when this is nothing, so a row without an owlery shows that
  // neither "hosted" nor "cached" is looked up.
  const std::optional<Owlery> owlery =
      c.owlery ? std::optional<Owlery>(Owlery(home_.owlery())) : std::nullopt;
  const Caller found = find_caller(owlery, inputs);
  EXPECT_EQ(found.id, c.caller) << found.reason;
  if (!c.caller) {
    EXPECT_NE(found.reason.find(c.reason_holds), std::string::npos) << found.reason;
  }
}

// Take UnknownSessionFallsToOwl: host 0 matches no perch, "sess-9" is not in the cache, so
// "envowl" is the answer. The row names become test names, which GoogleTest requires to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CallerOrder,
    ::testing::Values(CallerCase{"IdFlagBeforeAll", "flagged", true, "sess-1", "envowl", true, true,
                                 "flagged"},
                      CallerCase{"HostProcessBeforeSessionAndOwl", std::nullopt, true, "sess-1",
                                 "envowl", true, true, "hosted"},
                      CallerCase{"HostPerchNotReadyIsPassedOver", std::nullopt, true, "sess-1",
                                 "envowl", false, true, "cached"},
                      CallerCase{"SessionCacheBeforeOwl", std::nullopt, false, "sess-1", "envowl",
                                 true, true, "cached"},
                      CallerCase{"UnknownSessionFallsToOwl", std::nullopt, false, "sess-9",
                                 "envowl", true, true, "envowl"},
                      CallerCase{"InvalidSessionKeyFallsToOwl", std::nullopt, false, "bad\tkey",
                                 "envowl", true, true, "envowl"},
                      CallerCase{"NoOwleryLeavesOwl", std::nullopt, true, "sess-1", "envowl", true,
                                 false, "envowl"},
                      CallerCase{"InvalidOwlIsNoCaller", std::nullopt, false, std::nullopt, "a/b",
                                 true, true, std::nullopt, "OWL is not a valid owl id"},
                      CallerCase{"NothingNamesOne", std::nullopt, false, std::nullopt, std::nullopt,
                                 true, true, std::nullopt, "without --id and OWL is not set"}),
    [](const auto& info) { return std::string(info.param.name); });

class Held : public HomeTest {
 protected:
  std::uint32_t me_ = platform::current_process_id();
};

TEST_F(Held, AFreePerchIsHeldLiveForTheHostAndLoweredAtTheEnd) {
  const Perch perch = testing::perch_at(home_.owlery() / "solo");
  {
    HeldPerch held("solo", me_, "sess-solo");
    ASSERT_TRUE(held.held()) << held.problem();
    const auto info = read_info_json(perch);
    ASSERT_TRUE(info);
    // The expected value is wrapped because the pid field is a variant; this also checks that it
    // was read back as a number.
    EXPECT_EQ(info->pid, PidValue(me_));
    EXPECT_EQ(info->mode, "mcp");
    EXPECT_EQ(info->session_id, "sess-solo");
    EXPECT_EQ(info->state, OwlState::Live);
    EXPECT_TRUE(std::filesystem::exists(perch.ready()));
  }
  EXPECT_FALSE(std::filesystem::exists(perch.ready()));
}

TEST_F(Held, APerchTakenOverMeanwhileStaysUp) {
  const Perch perch = testing::perch_at(home_.owlery() / "solo");
  {
    HeldPerch held("solo", me_, "sess-solo");
    ASSERT_TRUE(held.held());
    // Rewrites info.json while the HeldPerch is alive. The destructor then finds a session other
    // than "sess-solo" and leaves the marker alone.
    testing::PerchBuilder(perch.dir()).live("live");  // another session's record
  }
  EXPECT_TRUE(std::filesystem::exists(perch.ready()));
}

TEST_F(Held, APerchLiveForAnotherProcessIsLeftAsItIs) {
  testing::PerchBuilder busy(home_.owlery(), "busy");
  busy.live("live").ready();
  // Kept to compare the whole text afterwards, which would reveal a rewrite of any field.
  const std::string before = testing::read_text(busy.dir() / "info.json");
  {
    // Host 0: not the process the perch records.
    HeldPerch held("busy", 0, "sess-x");
    EXPECT_FALSE(held.held());
    EXPECT_NE(held.problem().find("live in another process"), std::string::npos) << held.problem();
  }
  EXPECT_EQ(testing::read_text(busy.dir() / "info.json"), before);
  EXPECT_TRUE(std::filesystem::exists(busy.dir() / "ready"));
}

TEST_F(Held, APerchItsHooksHoldForTheSameHostIsLeftUp) {
  testing::PerchBuilder hooked(home_.owlery(), "hooked");
  hooked.live("live").ready();
  {
    HeldPerch held("hooked", me_, "sess-y");
    EXPECT_FALSE(held.held());
    // The empty problem tells this case from the one above: held() is false in both, but here the
    // recorded pid is the host's own.
    EXPECT_EQ(held.problem(), "");
  }
  // The marker survives because held_ was never set, so the destructor returns before it reads
  // info.json.
  EXPECT_TRUE(std::filesystem::exists(hooked.dir() / "ready"));
}

}  // namespace
}  // namespace kiv::mcp
