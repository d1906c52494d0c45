// What the owl program prints for a person, and its exit statuses. Pure
// functions of the outcome records: they run no command and read nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <cstdint>
#include <vector>

#include "common/spool/consumer.h"
#include "owl/listen.h"
#include "owl/outcomes.h"

namespace kiv::cli {

// Exit statuses of the owl program.
inline constexpr int kExitOk = 0;            // a record came back (doctor: no row failed)
inline constexpr int kExitFailure = 1;       // fatal failure or a command's error result
inline constexpr int kExitUsage = 2;         // the command line was wrong
inline constexpr int kExitDoctorFailed = 3;  // the doctor returned a failed row

// The one table of exit statuses, as `owl --help` shows it; the README and
// the manual page repeat its lines.
struct ExitStatusRow {
  int status;
  std::string_view meaning;
};
inline constexpr ExitStatusRow kExitStatuses[] = {
    {kExitOk, "the command returned its result (doctor: no check failed)"},
    {kExitFailure,
     "it failed: the home cannot be found or created, a message was stored\n"
     "nowhere (no perch, empty message), stop found no perch for an ID,\n"
     "or another failure, said on standard error"},
    {kExitUsage, "usage error (unknown command, wrong arguments); nothing was touched"},
    {kExitDoctorFailed, "doctor found a failing check"},
};

// "Exit status:" and one indented line per row of kExitStatuses (a meaning's
// further lines indented under it). Ends in a line feed.
std::string exit_status_help();

// The exit status of a send that came back with `outcome`: 1 when the
// message was stored nowhere, else 0.
int send_exit_status(const SendOutcome& outcome);

// When colour is asked for.
enum class ColourMode { Auto, Always, Never };

// `text` as it may be shown on a terminal: bytes that are not UTF-8 become
// U+FFFD, and control characters (C0, DEL, C1) become '?', so that no name
// read from disk can move the cursor or break a table's lines.
std::string printable(std::string_view text);

// The number of columns a printable() text takes: one per character.
std::size_t display_width(std::string_view text);

// True when the output is coloured: always with Always, never with Never;
// with Auto when standard output is a terminal, `no_color` (the value of
// NO_COLOR, empty when unset) is empty and `term` (TERM) is not "dumb".
bool use_colour(ColourMode mode, bool stdout_is_terminal, std::string_view no_color,
                std::string_view term);

// One sentence, ending in a line feed, saying what happened to the message.
// `ring_wait`, for a queued message: how much longer its target waits in
// owl ring for a reply, which it then still sees.
std::string describe_send(const SendOutcome& outcome,
                          std::optional<std::chrono::seconds> ring_wait = std::nullopt);

// One line: the owl id, and whether it is live; a live owl whose session
// waits idle for mail (`idle`) says so.
std::string describe_whoami(const WhoamiOutcome& outcome, bool idle = false);

// What came of a ring: for a reply, a line naming the target and then the
// reply as it came (its line feeds kept, made printable line by line); else
// one sentence as for send. Ends in a line feed.
std::string describe_ring(const RingOutcome& outcome);

// What a stop did, for a person. A single stop is one sentence, "Stopped
// ID." or, when `had_perch` is false, one saying nothing was there; a stop of
// every owl is a count and then the ids sorted, one per line. Ends in a line
// feed.
std::string describe_stop(const StopOutcome& outcome, bool had_perch = true);

// The online owls, then the offline ones, as a table with the columns ID,
// NOW ("running", "idle" for an online owl whose id is in `idle`, "not
// running" offline), PENDING and RECORDED STATE (the state info.json
// records) aligned across both groups, then a line saying what NOW and
// RECORDED STATE mean; an empty group is left out, and with no owls at all a
// single line says so. Ends in a line feed.
std::string describe_list(const ListOutcome& outcome, const std::set<std::string>& idle = {});

// One line per check: its status as a marker ("[pass]", "[warn]", "[fail]",
// coloured when `colour` is set), its name padded to the longest name, and
// its detail; then a line with the three counts. Checks of one kind about
// many things ("perch:ID") that say the same are one line when more than
// kGroupAbove of them do: their count, the detail and the first ids sorted.
// Missing layout directories are followed by what each is for and what
// creates it. Ends in a line feed.
std::string describe_doctor(const DoctorOutcome& outcome, bool colour);

inline constexpr std::size_t kGroupAbove = 3;

// True when any check's status is "fail".
bool doctor_failed(const DoctorOutcome& outcome);

// The line `owl listen` prints once it takes messages: for a person a
// sentence naming the id and address; as JSON {"listening":address,"id":id,
// "pid":pid}. Ends in a line feed.
std::string describe_listening(std::string_view id, std::string_view address, std::uint32_t pid,
                               bool json);

// One received message on one line: for a person the sender ("(anonymous)"
// when none), a colon and the body, printable, its line feeds shown as "\n";
// as JSON {"from":sender or null,"body":body,"received_at":seconds}. Ends in a
// line feed.
std::string describe_received(const ReceivedMessage& message, std::int64_t received_at, bool json);

// One inbox message on one line: for a person the time in UTC, the sender
// and the body as in describe_received; as JSON {"id","from" (null for an
// empty sender),"body","created_at"}. A body that was not UTF-8 as stored is
// marked: for a person by a note at the end of the line, in JSON by a last
// member "lossy":true (absent otherwise). Ends in a line feed.
std::string describe_inbox_message(const SpoolMessage& message, bool json);

// What a person sees for an inbox with nothing pending: "No messages.".
std::string describe_empty_inbox();

// The inbox: describe_inbox_message for each message; for a person with no
// message describe_empty_inbox(), as JSON nothing at all.
std::string describe_inbox(const std::vector<SpoolMessage>& messages, bool json);

}  // namespace kiv::cli
