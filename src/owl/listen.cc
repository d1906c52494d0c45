// The listening owl: setting up the perch, registry row, metadata and ready
// marker in that order, reading frames, and taking it all down again.
#include "owl/listen.h"

#include <nlohmann/json.hpp>

#include <array>
#include <random>
#include <utility>

#include "common/owlery/info_json.h"
#include "common/owlery/layout.h"
#include "common/owlery/liveness.h"
#include "common/owlery/names.h"
#include "common/owlery/owlery.h"
#include "common/platform/file_system.h"
#include "common/platform/process.h"
#include "common/platform/stop_signals.h"
#include "common/platform/tcp_listener.h"
#include "common/registry/registration.h"
#include "common/spool/spool.h"
#include "common/text/text.h"
#include "owl/message_limits.h"
#include "owl/stop.h"

namespace kiv {
namespace {

std::string alive_error(std::string_view id, std::uint32_t holder) {
  return "the owl " + std::string(id) + " is alive (pid " + std::to_string(holder) +
         "); --replace stops it and takes its place";
}

// Takes down what the listener put up: its registry row first, so that new
// senders spool, then "ready". Each only while it is still this listener's:
// the row while it holds this pid, "ready" while "info.json" names this pid
// (an owl that has since taken the id over keeps both).
class Presence final {
 public:
  Presence(Perch perch, Owlery owlery, std::uint32_t pid)
      : perch_(std::move(perch)), owlery_(std::move(owlery)), pid_(pid) {}
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;
  ~Presence() { withdraw(); }

  void withdraw() {
    if (registered_) (void)unregister_agent(perch_.id(), pid_, owlery_);
    registered_ = false;
    if (ready_ && read_pid(perch_) == pid_) (void)platform::remove_file(perch_.ready());
    ready_ = false;
  }

  // Takes the id's registry row at `address`, unless another live owl
  // holds it: then nothing is written, and the error names its pid.
  Result<void> claim_at(const std::string& address, const std::string& started) {
    auto claim = claim_agent(AgentRegistration{perch_.id(), address, pid_, started}, owlery_);
    if (!claim) return Err{"cannot register in the registry: " + claim.error().text()};
    if (!claim->claimed) return Err{alive_error(perch_.id(), claim->holder)};
    registered_ = true;
    return {};
  }

  Result<void> raise_ready() {
    if (auto written = platform::replace_file(perch_.ready(), ""); !written) {
      return Err{"cannot write the ready marker: " + written.error().text};
    }
    ready_ = true;
    return {};
  }

 private:
  Perch perch_;
  Owlery owlery_;
  std::uint32_t pid_;
  bool registered_ = false;
  bool ready_ = false;
};

}  // namespace

ReceivedMessage split_frame_text(std::string_view text) {
  ReceivedMessage message;
  if (text.substr(0, kReplyTo.size()) == kReplyTo) {
    text.remove_prefix(kReplyTo.size());
    const std::size_t end = text.find('\n');
    message.from = std::string(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  message.body = std::string(text);
  return message;
}

std::string listener_info_json(std::string_view id, std::uint32_t pid, std::string_view started,
                               std::string_view session_id) {
  nlohmann::ordered_json info;
  info["owl_id"] = id;
  info["started"] = started;
  info["mode"] = "listen";
  info["pid"] = pid;
  info["session_id"] = session_id;
  info["state"] = "listener";
  return info.dump() + "\n";
}

std::string new_session_id() {
  std::random_device source;
  std::array<unsigned char, 16> bytes;
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(source() & 0xFF);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

Result<void> listen_until_stopped(std::string_view id, const platform::SocketAddress& address,
                                  const ListenEvents& events, const ListenOptions& options) {
  // Checked before the owlery is resolved, so that a refused id creates
  // nothing.
  if (!is_valid_owl_id(id) || !is_valid_utf8(id)) {
    return Err{"not a valid owl id: " + std::string(id)};
  }
  if (const auto refused = new_owl_id_refusal(id)) {
    return Err{"cannot be an owl: " + lossy_utf8(id) + " " + *refused};
  }
  const Owlery owlery = Owlery::resolve();
  // Said before SQLite meets it, whose own words ("unable to open database
  // file") name neither the cause nor the mend.
  if (auto blocked = owlery_file_blocked(owlery.dir(), names::kRegistryFileNames)) {
    return Err{"cannot register in the registry: " + *blocked};
  }
  const auto perch = Perch::named(owlery, id);
  const std::uint32_t pid = platform::current_process_id();
  // A pid that a process started after the last write of "info.json" bears
  // is not its owl's: a listener killed outright leaves its record, and the
  // system may since have given the pid to anything.
  const auto holder = read_pid(*perch);
  std::optional<std::chrono::system_clock::time_point> written;
  if (auto time = platform::last_write_time(perch->info_json())) written = *time;
  if (holder && *holder != pid && record_writer_alive(*holder, written)) {
    if (!options.replace) return Err{alive_error(id, *holder)};
    // The stop command asks a listener to end and ends it outright when it
    // has not within a few seconds, so nothing of the old owl's is touched
    // after this.
    (void)stop_result(id, false);
  }
  if (auto created = platform::create_private_directory(perch->dir()); !created) {
    return Err{"cannot create the perch " + perch->dir().string() + ": " + created.error().text};
  }
  // A listener of this id killed while it wrote its metadata left a draft.
  remove_abandoned_info_drafts(*perch);
  // Watched before anything is registered, so that a stop request at any
  // later point still takes everything down.
  auto stop = platform::StopSignals::install();
  if (!stop) return Err{stop.error().text};
  auto listener = platform::TcpListener::bind_loopback(address);
  if (!listener) return Err{listener.error().text};
  const std::string bound = platform::format_socket_address(listener->address());

  const std::string started = iso8601_utc(std::chrono::system_clock::now());
  // The registry row is claimed first, in one transaction that refuses a
  // live holder: of listeners that start on one id at the same instant (all
  // past the look at "info.json" above) exactly one goes on, and the others
  // stop here, before they write anything of the winner's.
  Presence presence(*perch, owlery, pid);
  if (auto r = presence.claim_at(bound, started); !r) return r;
  const std::string info = listener_info_json(id, pid, started, new_session_id());
  if (auto written = platform::replace_file(perch->info_json(), info); !written) {
    return Err{"cannot write " + perch->info_json().string() + ": " + written.error().text};
  }
  if (auto r = presence.raise_ready(); !r) return r;
  events.on_ready(bound);

  FrameIntake intake(options.frames);
  platform::ConnectionEvents connection_events;
  // Once a message could not be handed on, it and every later one go to
  // the owl's own spool, and the listener stops.
  bool output_lost = false;
  connection_events.on_turn = [&](std::uint64_t connection) {
    return intake.turn(connection, FrameIntake::Clock::now());
  };
  connection_events.on_data = [&](std::uint64_t connection, std::string_view bytes) {
    FrameReader::Fed fed = intake.feed(connection, bytes, FrameIntake::Clock::now());
    for (const std::string& text : fed.texts) {
      const ReceivedMessage message = split_frame_text(text);
      if (!output_lost && events.on_message(message, now_seconds())) continue;
      output_lost = true;
      if (auto stored = enqueue_message(*perch, message.from.value_or(""), message.body); !stored) {
        events.on_dropped("a message could be neither printed nor stored: " +
                          stored.error().text());
      }
    }
    if (fed.problem) {
      events.on_dropped(*fed.problem);
      return false;
    }
    return true;
  };
  connection_events.on_end = [&](std::uint64_t connection, platform::ConnectionEnd end) {
    if (auto problem = intake.end(connection, end, FrameIntake::Clock::now())) {
      events.on_dropped(*problem);
    }
  };
  connection_events.on_stopping = [&] { presence.withdraw(); };
  connection_events.should_stop = [&] { return output_lost; };
  if (auto served =
          platform::serve(*listener, *stop, connection_events, options.drain, options.connections);
      !served) {
    return Err{served.error().text};
  }
  return {};
}

}  // namespace kiv
