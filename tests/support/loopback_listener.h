// TCP listeners on loopback for tests and benchmarks: one that records what
// each connection sent and closes it when the peer ends its side, ones that
// reset, hold open or answer each connection in other ways, and a port that
// refuses or stalls a connect.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/socket.h"

namespace kiv::testing {

// A listener on 127.0.0.1 (or ::1) with an accepting thread of its own.
// Stops the thread and closes every socket when destroyed.
class LoopbackListener final {
 public:
  // Every mode that reads a connection to its end closes it then, as owl's
  // own listener does, unless it says otherwise.
  enum class Mode {
    Record,             // read each connection to its end and keep the bytes
    Discard,            // read each connection to its end, keep only the count
    CloseAtOnce,        // close each accepted connection without reading, with a reset
    EndAtOnce,          // end each accepted connection at once, in order, before it is read
    NeverRead,          // hold the first accepted connection open, unread, until destroyed
    CloseUnread,        // once bytes wait, close without reading them (the system resets)
    KeepOpen,           // read each to its end, keep the bytes, hold it open until destroyed
    ResetAfterReading,  // read each to its end, then a moment later reset it
    ReplyThenClose,     // read each to its end, send kReplyBytes, then close
    TalkThenClose,      // read each to its end, send kTalkBytes, then close
  };
  // What ReplyThenClose and TalkThenClose send back: a reply a sender passes
  // over, and more than it is willing to.
  static constexpr std::size_t kReplyBytes = 10000;
  static constexpr std::size_t kTalkBytes = 256 * 1024;

  // Starts listening on an unused loopback port. `receive_buffer`, when not
  // 0, is the listening socket's receive buffer size (inherited by accepted
  // connections), to make a large write fail sooner in CloseAtOnce mode.
  // Connections are taken one at a time, each to its end.
  explicit LoopbackListener(Mode mode, bool ipv6 = false, int receive_buffer = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>" or "[::1]:<port>".
  std::string address() const;

  // Waits up to `limit` until `count` connections have ended (in KeepOpen
  // mode: were read to their end); returns the bytes of every ended
  // connection so far, in the order they ended (empty texts in the modes
  // that keep none).
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit);

  // Connections ended (KeepOpen: read to their end) so far.
  std::size_t finished() const;

 private:
  void run();

  Mode mode_;
  bool ipv6_;
  platform::UniqueSocket socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;
  std::vector<platform::UniqueSocket> held_;  // KeepOpen's connections
  std::thread thread_;
};

// A loopback port on which nothing listens (taken from a listener that was
// closed again), so a connect there is refused.
std::uint16_t refused_loopback_port();

// A loopback listener whose accept queue is full and that never accepts, so
// a further connect to it does not complete. Closes everything on
// destruction.
class StalledListener final {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  std::string address() const;

 private:
  platform::UniqueSocket socket_;
  std::uint16_t port_ = 0;
  std::vector<platform::UniqueSocket> fillers_;
};

}  // namespace kiv::testing
