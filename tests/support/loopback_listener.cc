// Loopback listeners for tests and benchmarks, the same on every system over
// the socket calls of loopback_system.h.
#include "support/loopback_listener.h"

#include <utility>

#include "support/loopback_system.h"

namespace kiv::testing {
namespace {

namespace sys = loopback_system;

std::string loopback_address(bool ipv6, std::uint16_t port) {
  return (ipv6 ? std::string("[::1]:") : std::string("127.0.0.1:")) + std::to_string(port);
}

}  // namespace

LoopbackListener::LoopbackListener(Mode mode, bool ipv6, int receive_buffer)
    : mode_(mode), ipv6_(ipv6) {
  socket_ = sys::listen_on_loopback(ipv6, sys::kLongestQueue, receive_buffer, port_);
  sys::wake_in_turns(socket_);
  thread_ = std::thread([this] { run(); });
}

LoopbackListener::~LoopbackListener() {
  stop_ = true;
  thread_.join();
}

std::string LoopbackListener::address() const { return loopback_address(ipv6_, port_); }

std::size_t LoopbackListener::finished() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

std::vector<std::string> LoopbackListener::wait_for(std::size_t count,
                                                    std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
  return received_;
}

void LoopbackListener::run() {
  std::vector<char> buffer(1 << 16);
  // Reads `accepted` to its end (or to the listener's own end) and keeps
  // the bytes in Record and KeepOpen modes; false when stopped first.
  auto read_to_end = [&](const platform::UniqueSocket& accepted, std::string& bytes) {
    // Reads that wake now and then to see whether to stop: one system call
    // per chunk keeps up with a sender in a tight loop.
    sys::wake_in_turns(accepted);
    while (!stop_) {
      const long n = sys::read_soon(accepted, buffer);
      if (n < 0) continue;
      if (n == 0) return true;
      if (mode_ == Mode::Record || mode_ == Mode::KeepOpen) {
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
    return false;
  };
  while (!stop_) {
    platform::UniqueSocket accepted = sys::accept_soon(socket_);
    if (!accepted.valid()) continue;
    std::string bytes;
    switch (mode_) {
      case Mode::CloseAtOnce:
        // A zero linger makes the close send a reset, so the writer fails.
        sys::reset_on_close(accepted);
        // The pause lets the connecting side finish its connect before the
        // reset lands; on two busy cores this thread otherwise wins that
        // race so often that the connect itself fails, and the write is
        // never tried.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        break;
      case Mode::EndAtOnce:
        // What a listener that closes an idle connection does: an orderly
        // end that reaches the writer before its bytes are on their way.
        break;
      case Mode::NeverRead:
        // Held open, unread, until the listener goes: the writer's buffers
        // fill and its writes stop making progress.
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(sys::kPollMs));
        break;
      case Mode::CloseUnread:
        // What a listener killed outright leaves: bytes unread in a socket
        // that the system closes, which resets the connection.
        while (!stop_ && !sys::readable_soon(accepted)) continue;
        break;
      case Mode::ResetAfterReading:
        read_to_end(accepted, bytes);
        // Late enough that the sender is waiting for the end by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sys::reset_on_close(accepted);
        break;
      case Mode::ReplyThenClose:
      case Mode::TalkThenClose:
        if (read_to_end(accepted, bytes)) {
          (void)sys::send_all(
              accepted, std::string(mode_ == Mode::ReplyThenClose ? kReplyBytes : kTalkBytes, 'r'));
        }
        break;
      case Mode::Record:
      case Mode::Discard:
      case Mode::KeepOpen:
        read_to_end(accepted, bytes);
        break;
    }
    // Only this thread touches the held connections until it is joined.
    if (mode_ == Mode::KeepOpen) held_.push_back(std::move(accepted));
    accepted.reset();
    {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(bytes));
    }
    changed_.notify_all();
  }
}

std::uint16_t refused_loopback_port() {
  std::uint16_t port = 0;
  (void)sys::listen_on_loopback(false, 1, 0, port);  // closed again at once
  return port;
}

StalledListener::StalledListener() {
  // With a backlog of 0 the accept queue takes one connection; the SYNs of
  // every later connect are dropped until the queue drains, which it never
  // does here.
  socket_ = sys::listen_on_loopback(false, 0, 0, port_);
  for (int i = 0; i < 2; ++i) {
    platform::UniqueSocket filler = sys::start_connect(port_);
    if (filler.valid()) fillers_.push_back(std::move(filler));
  }
  // Let the fillers' handshakes land in the queue before anyone else comes.
  for (const auto& filler : fillers_) sys::wait_writable(filler, 100);
}

// The fillers and the listening socket close with their owners.
StalledListener::~StalledListener() = default;

std::string StalledListener::address() const { return loopback_address(false, port_); }

}  // namespace kiv::testing
