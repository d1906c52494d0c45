// The page's HTTP server: one thread, loopback only, each request answered
// by answer_ui_request.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "owl/ui/api.h"

namespace kiv {

// The largest request body read (a send's JSON); a larger one is refused.
inline constexpr std::size_t kUiMaxRequestBytes = std::size_t{1} << 20;

// Nothing when `address` ("127.0.0.1:PORT", "[::1]:PORT") is a numeric
// loopback address with a port, else why not.
std::optional<std::string> refuse_ui_address(const std::string& address);

// Binds `address` ("127.0.0.1:PORT", "[::1]:PORT"; port 0 lets the system
// pick), which must be a loopback address, and serves until `stop()` is true
// (asked about ten times a second). `config.host` is set to the bound
// address; `ready` is called once with it before the first request is
// read. Fails when the address is not loopback or cannot be bound. A
// connection idle for 30 s is closed.
Result<void> serve_ui(const std::string& address, UiConfig config,
                      const std::function<void(const std::string& host)>& ready,
                      const std::function<bool()>& stop);

}  // namespace kiv
