// What the page's server answers, as plain values: the checks every request
// passes (Host, token), the page and its assets, and the JSON of the owls,
// the messages, the doctor's rows and a send. No HTTP library here: the
// server turns its requests into UiRequest and writes UiResponse back.
//
// Reads the owlery as list_result, read_log and doctor_result do; the one
// change it makes is a send (send_result), asked for by a POST.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kiv {

// One request, as the server read it.
struct UiRequest {
  std::string method;        // "GET", "POST", ...
  std::string target;        // path and query, as sent
  std::string host;          // the Host header ("" when missing)
  std::string cookie;        // the Cookie header
  std::string token_header;  // the X-Owl-Token header
  std::string content_type;
  std::string body;
};

struct UiResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Further headers, beside the security headers every response carries.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The last messages answer, given again while no spool was written since
// (every spool's file and write-ahead log unchanged in size and time) and it
// is younger than kUiCacheAge: a page polls often, a large owlery changes
// seldom. Safe to share between threads.
struct UiCache {
  std::mutex mutex;
  std::string query;
  std::string signature;
  std::chrono::steady_clock::time_point made;
  std::string body;
};
// How long a cached answer may be given at most: what no file tells (a
// message expiring) shows within this.
inline constexpr std::chrono::seconds kUiCacheAge{2};

// The server's fixed facts.
struct UiConfig {
  std::string host;                // the bound address as a Host header names it: "127.0.0.1:8080"
  std::string token;               // the secret every request carries
  std::string default_sender;      // offered on the form: the login name
  std::shared_ptr<UiCache> cache;  // null: every messages request reads the spools
};

// The name of the cookie that carries the token after the first visit.
inline constexpr const char* kUiCookie = "owl_ui_token";
// The header a POST carries the token in.
inline constexpr const char* kUiTokenHeader = "X-Owl-Token";
// How many messages the page is given at most (the newest).
inline constexpr std::size_t kUiMessageLimit = 500;

// The headers of every response: the Content-Security-Policy (the page's own
// scripts and styles only), no sniffing, no referrer, no caching, no
// framing. No CORS header is ever sent.
std::vector<std::pair<std::string, std::string>> ui_security_headers();

// The answer to `request`. A Host other than config.host, or a request
// without the token (in the cookie, or once as "?token=" on the page's own
// address, which answers with the cookie and a redirect to "/"), is 403 with
// no data; a change is only a POST carrying the token in kUiTokenHeader.
UiResponse answer_ui_request(const UiRequest& request, const UiConfig& config);

}  // namespace kiv
