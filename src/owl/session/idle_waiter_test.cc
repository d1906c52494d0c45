// The idle waiter in this process: taking exactly what the wake text shows,
// the wait ended by mail through the system's change notice, and the wake
// bound.
#include "owl/session/idle_waiter.h"

#include "owl/mail_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/owlery/owlery.h"
#include "common/platform/file_system.h"
#include "common/platform/process.h"
#include "common/spool/consumer.h"
#include "common/spool/spool.h"
#include "common/text/text.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

using kiv::testing::PerchBuilder;
using kiv::testing::TempHome;
using namespace std::chrono_literals;

// Every test gets its own temporary home holding the perch "w", whose "info.json" names session
// "s1" and this process as host and whose "ready" is up. These are the conditions under which
// wait_idle() goes on waiting, so a test changes one of them or queues mail to bring about the
// ending it wants.
class IdleWaiterTest : public ::testing::Test {
 protected:
  IdleWaiterTest() {
    // The recorded pid is the test's own, so the host process runs for as long as the wait does
    // and never ends it.
    builder_.info("{\"owl_id\":\"w\",\"started\":\"" +
                  iso8601_utc(std::chrono::system_clock::now()) +
                  "\",\"mode\":\"hook\",\"pid\":" + std::to_string(platform::current_process_id()) +
                  ",\"session_id\":\"s1\",\"state\":\"live\"}\n");
    builder_.ready();
    // The perch is found by this fallback when the session cache has no entry for the session id,
    // which is how an input with another id can still reach "w".
    options_.owl_env = "w";
    input_.session_id = "s1";
  }

  // A failed ASSERT leaves only this helper: the test is marked failed, but its caller goes on.
  void queue(const std::string& body, int count = 1) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(enqueue_message(perch_, "bob", body).has_value());
  }
  std::size_t pending() const { return pending_messages(perch_).value().size(); }

  // Declared first because builder_ and perch_ are initialised from its path; it is also destroyed
  // after them.
  TempHome home_;
  PerchBuilder builder_{home_.owlery(), "w"};
  Perch perch_ = *Perch::named(Owlery(home_.owlery()), "w");
  HookInput input_;
  HookOptions options_;
};

TEST_F(IdleWaiterTest, TakesExactlyWhatTheTextShows) {
  struct Case {
    const char* name;
    std::string body;
    int count;
    bool write_ok;
    WakeDelivery delivery;
    // Compared only when nothing was delivered; after a written text the expected rest is computed
    // from the messages it shows.
    std::size_t left;  // pending afterwards
  };
  const Case cases[] = {
      {"nothing_pending", "", 0, true, WakeDelivery::Nothing, 0},
      {"two_small", "hello", 2, true, WakeDelivery::Written, 0},
      {"write_failed", "hello", 2, false, WakeDelivery::WriteFailed, 2},
      // 30 bodies of 900 bytes: about ten fit; exactly those are taken.
      {"more_than_fits", std::string(900, 'x'), 30, true, WakeDelivery::Written, 0},
      {"oldest_too_long", std::string(kHostTextCap, 'y'), 1, true, WakeDelivery::Nothing, 1},
  };
  // The cases share one perch, so each first drains what the one before left, such as the two
  // messages of the failed write.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)take_pending_messages(perch_);
    queue(c.body, c.count);
    std::string written;
    int calls = 0;
    // Stands in for standard error: it keeps the text and answers as the case says, false being a
    // write that did not get through.
    const auto delivered = take_wake_mail(perch_, "\n[note]\n", [&](std::string_view text) {
      ++calls;
      written = text;
      return c.write_ok;
    });
    ASSERT_TRUE(delivered.has_value()) << delivered.error();
    EXPECT_EQ(*delivered, c.delivery);
    // The note counts towards the cap too, since it is part of the text written.
    EXPECT_LE(written.size(), kHostTextCap);
    if (c.delivery == WakeDelivery::Nothing) {
      EXPECT_EQ(calls, 0);
    }
    if (c.delivery != WakeDelivery::Written) {
      EXPECT_EQ(pending(), c.left);
      continue;
    }
    EXPECT_TRUE(written.ends_with("\n[note]\n"));
    // Every message shown was taken, and every one taken was shown.
    const std::size_t shown = [&] {
      std::size_t n = 0;
      // Each shown message has one such header and no body here contains it, so the matches count
      // the messages.
      for (auto at = written.find("[owl] Message from \"bob\""); at != std::string::npos;
           at = written.find("[owl] Message from \"bob\"", at + 1)) {
        ++n;
      }
      return n;
    }();
    // Without this, a text showing no message while all stay pending would pass the next check: 30
    // pending equals 30 - 0.
    EXPECT_GT(shown, 0u);
    EXPECT_EQ(pending(), static_cast<std::size_t>(c.count) - shown);
  }
}

TEST_F(IdleWaiterTest, MailSentWhileWaitingEndsTheWaitWithIt) {
  // The poll gives up after 2000 times 10 ms, about 20 s, and sends anyway, so join() returns even
  // if the waiter never raised its file.
  std::thread sender([&] {
    // Once the waiter stands, as a session that went idle.
    for (int i = 0; i < 2000 && !platform::exists(perch_.idle_ready()); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // Leaves the waiter time to get from raising ".idle-ready" to its sleep, so that the mail
    // reaches it as a change and not as mail found at the start.
    std::this_thread::sleep_for(200ms);
    (void)enqueue_message(perch_, "bob", "wake up");
  });
  IdleBounds bounds;
  bounds.lifetime = 60s;  // far beyond the wake; a lost notice fails the test
  std::string written;
  const auto ended = wait_idle(input_, options_, bounds, [&](std::string_view text) {
    written = text;
    return true;
  });
  // Joined before the first ASSERT: returning from the test with the thread still joinable would
  // terminate the program.
  sender.join();
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_EQ(*ended, IdleEnding::Mail);
  EXPECT_NE(written.find("wake up"), std::string::npos) << written;
  EXPECT_EQ(pending(), 0u);
  EXPECT_FALSE(platform::exists(perch_.idle_ready()));
}

TEST_F(IdleWaiterTest, WakeBound) {
  struct Case {
    const char* name;
    int earlier;  // wakes within the window already
    IdleEnding ending;
    bool note;
  };
  const Case cases[] = {
      {"first_wake", 0, IdleEnding::Mail, false},
      {"last_wake_says_so", 4, IdleEnding::Mail, true},
      {"past_the_bound_mail_waits", 5, IdleEnding::Quiet, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)take_pending_messages(perch_);
    std::string wakes;
    const auto now = unix_seconds(std::chrono::system_clock::now());
    // One time per line, from 60 s ago onwards: five wakes span now - 60 to now - 56, well inside
    // the 600 s window, and none leaves it during the wait.
    for (int i = 0; i < c.earlier; ++i) wakes += std::to_string(now - 60 + i) + "\n";
    // Replacing the file also drops the wake that the case before recorded.
    ASSERT_TRUE(platform::replace_file(perch_.idle_wakes(), wakes).has_value());
    queue("ping");
    IdleBounds bounds;
    // The first look at mail pending at the start comes a tick in; the
    // lifetime leaves room for it on a loaded machine.
    bounds.tick = 100ms;
    // The case past the bound runs this out in full, as its mail is not taken and nothing else
    // ends the wait.
    bounds.lifetime = 3s;
    std::string written;
    const auto ended = wait_idle(input_, options_, bounds, [&](std::string_view text) {
      written = text;
      return true;
    });
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_EQ(*ended, c.ending);
    // With four earlier wakes this one is the fifth, which reaches max_wakes, so only its text
    // carries the note.
    EXPECT_EQ(written.find("waits for the user's next prompt") != std::string::npos, c.note)
        << written;
    EXPECT_EQ(pending(), c.ending == IdleEnding::Mail ? 0u : 1u);
  }
  // The prompt forgets the wakes.
  end_idle_wait(perch_);
  EXPECT_FALSE(platform::exists(perch_.idle_wakes()));
}

TEST_F(IdleWaiterTest, OnlyTheRecordedSessionWaits) {
  struct Case {
    const char* name;
    const char* session_id;
    bool ready;
  };
  // The order matters: "not_ready" removes "ready" for good, so a case that needs it must come
  // before.
  const Case cases[] = {
      {"another_session", "s2", true},
      {"not_ready", "s1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.ready) (void)platform::remove_file(perch_.ready());
    HookInput input = input_;
    input.session_id = c.session_id;
    queue("ping");
    IdleBounds bounds;
    bounds.lifetime = 60s;
    // The writer would accept the mail, so a waiter that wrongly took it would end with Mail and
    // empty the spool.
    const auto ended = wait_idle(input, options_, bounds, [](std::string_view) { return true; });
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_EQ(*ended, IdleEnding::Quiet);
    EXPECT_FALSE(platform::exists(perch_.idle_ready()));
    // Not an exact count, because the mail of the first case is still there when the second adds
    // its own.
    EXPECT_GT(pending(), 0u);
  }
}

}  // namespace
}  // namespace kiv
