// TCP listeners on loopback for tests and benchmarks: one that records what
// each connection sent, one that closes every connection at once, and a
// port that refuses or stalls a connect.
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
  enum class Mode {
    Record,       // read each connection to its end and keep the bytes
    Discard,      // read each connection to its end, keep only the count
    CloseAtOnce,  // close each accepted connection without reading, with a reset
    NeverRead,    // hold the first accepted connection open, unread, until destroyed
  };

  // Starts listening on an unused loopback port. `receive_buffer`, when not
  // 0, is the listening socket's receive buffer size (inherited by accepted
  // connections), to make a large write fail sooner in CloseAtOnce mode.
  explicit LoopbackListener(Mode mode, bool ipv6 = false, int receive_buffer = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>" or "[::1]:<port>".
  std::string address() const;

  // Waits up to `limit` until `count` connections have ended; returns the
  // bytes of every ended connection so far, in the order they ended (empty
  // texts in Discard and CloseAtOnce modes).
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit);

  // Connections ended so far.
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
