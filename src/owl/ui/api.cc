// The page's answers over the commands' records.
#include "owl/ui/api.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/fatal.h"
#include "common/owlery/info_json.h"
#include "common/owlery/layout.h"
#include "common/owlery/names.h"
#include "common/platform/file_system.h"
#include "common/spool/spool.h"
#include "owl/doctor/doctor.h"
#include "owl/list.h"
#include "owl/log.h"
#include "owl/perch_listing.h"
#include "owl/send.h"
#include "owl/ui/token.h"
#include "ui_assets.h"

namespace kiv {
namespace {

using Json = nlohmann::ordered_json;

// The replace handler turns bytes that are not valid UTF-8 into U+FFFD. With the default handler
// one such byte in a message or a path would make dump() throw, and the whole answer would be
// lost.
std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

UiResponse refused(int status, std::string_view why) {
  UiResponse response;
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.body = std::string(why) + "\n";
  return response;
}

UiResponse json_response(const Json& json, int status = 200) {
  UiResponse response;
  response.status = status;
  response.body = dump(json);
  return response;
}

// Gives 0 to 15, such as 'f' - 'a' + 10 = 15, or -1 for a character that is no hex digit, which
// percent_decoded tests for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so a decoded character is not read again: "%2541" gives "%41", not "A". A
// "%" without two hex digits after it stays as it is, as in "100%" or "%4G".
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A plus stands for a space in a query; a real plus arrives as "%2B", which gives 2 * 16 + 11
    // = 43, the code of "+".
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of `name` in the query `query` ("a=1&b=2"), decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  // The first match wins, and names are compared as sent, without decoding. A bare name differs
  // from a missing one: in "owl&with=b", "owl" yields an empty string and "from" yields nullopt.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The token the Cookie header carries, or "".
std::string_view cookie_token(std::string_view cookie) {
  // The "=" belongs to the prefix, so a cookie whose name merely begins with this one does not
  // match. In "a=1; owl_ui_token=xyz" the first pair is cut off, the space is skipped and "xyz"
  // comes back. The result is a view into the header and must not outlive it.
  const std::string prefix = std::string(kUiCookie) + "=";
  while (!cookie.empty()) {
    while (!cookie.empty() && cookie.front() == ' ') cookie.remove_prefix(1);
    const auto semi = cookie.find(';');
    const std::string_view pair = cookie.substr(0, semi);
    if (pair.starts_with(prefix)) return pair.substr(prefix.size());
    if (semi == std::string_view::npos) break;
    cookie.remove_prefix(semi + 1);
  }
  return {};
}

// `text` for an HTML attribute value.
std::string attribute(std::string_view text) {
  // The apostrophe passes unchanged, so the result fits an attribute in double quotes.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Replaces the first occurrence and leaves the text as it is when the mark is missing.
std::string replaced(std::string text, std::string_view mark, std::string_view value) {
  const auto at = text.find(mark);
  if (at != std::string::npos) text.replace(at, mark.size(), value);
  return text;
}

UiResponse page(const UiConfig& config) {
  UiResponse response;
  response.content_type = "text/html; charset=utf-8";
  // The token goes in before the sender, so a sender name that held "{{token}}" would not be
  // replaced by the secret.
  std::string html = replaced(std::string(ui_assets::kPageHtml), "{{token}}", config.token);
  response.body = replaced(std::move(html), "{{sender}}", attribute(config.default_sender));
  return response;
}

UiResponse asset(std::string_view content, const char* type) {
  UiResponse response;
  response.content_type = type;
  response.body = std::string(content);
  return response;
}

// The state the page shows for an owl.
std::string owl_state(const AgentEntry& entry, const Perch& perch) {
  // The idle marker counts only while the owl is online; one left behind by an ended session does
  // not make it "idle".
  if (entry.online) return platform::exists(perch.idle_ready()) ? "idle" : "live";
  // A ready marker whose owner is gone: left behind by a session that ended
  // without cleaning up.
  return platform::exists(perch.ready()) ? "stale" : "not live";
}

Json owls_json() {
  const ListOutcome listed = list_result(false, false, true);
  const Owlery owlery = Owlery::resolve();
  Json owls = Json::array();
  for (const auto* group : {&listed.online, &listed.offline}) {
    for (const AgentEntry& entry : *group) {
      const auto perch = Perch::named(owlery, entry.id);
      // An entry whose id gives no perch still gets a row, with "not live" and with null for
      // directory and since.
      const auto info = perch ? read_info_json(*perch) : std::nullopt;
      Json owl;
      owl["id"] = entry.id;
      owl["state"] = perch ? owl_state(entry, *perch) : std::string("not live");
      owl["kind"] = entry.state;
      owl["pending"] = entry.pending;
      owl["directory"] = info && info->cwd ? Json(*info->cwd) : Json(nullptr);
      owl["since"] = info && !info->started.empty() ? Json(info->started) : Json(nullptr);
      owls.push_back(std::move(owl));
    }
  }
  Json out;
  out["owls"] = std::move(owls);
  return out;
}

Json messages_json(std::string_view query) {
  LogFilter filter;
  const auto owl = query_value(query, "owl");
  const auto with = query_value(query, "with");
  const std::int64_t now = unix_seconds(std::chrono::system_clock::now());
  std::vector<LogEntry> entries;
  const auto dir = existing_owlery_dir();
  // Without an owlery the list stays empty, and the answer still has both its keys.
  if (dir) entries = read_log(Owlery(*dir), filter, now);
  Json messages = Json::array();
  std::size_t kept = 0;
  // Newest first while counting, so that the limit keeps the newest.
  for (auto it = entries.rbegin(); it != entries.rend() && kept < kUiMessageLimit; ++it) {
    const LogEntry& e = *it;
    const std::string& from = e.message.from_id;
    if (owl && !owl->empty()) {
      // "with" narrows the list only when "owl" is given. For owl=a and with=b, an entry of owl a
      // from b passes, and so does one of owl b from a; an entry of owl a from c fails the second
      // test.
      const bool involves = e.owl == *owl || from == *owl;
      const bool pair = !with || with->empty() || (e.owl == *with || from == *with);
      if (!involves || !pair) continue;
    }
    // The entry comes as JSON text; parsing it puts an object into the array instead of a quoted
    // string.
    messages.push_back(Json::parse(log_entry_json(e)));
    // Counts the messages that passed the filter, not the entries looked at: of 600 matches the
    // newest 500 are kept.
    ++kept;
  }
  std::reverse(messages.begin(), messages.end());
  Json out;
  out["messages"] = std::move(messages);
  out["now"] = now;
  return out;
}

// What changes whenever a spool is written: each perch's name, and the size
// and time of its spool and write-ahead log.
std::string spools_signature(const Owlery& owlery) {
  // One line per perch, such as "owl1 4096 170 - -", with "-" for a size or time that cannot be
  // read. The log is included because a write goes there first and may leave the spool file itself
  // unchanged for a while.
  std::string signature;
  const auto perches = list_perches(owlery);
  if (!perches) return signature;
  for (const Perch& perch : *perches) {
    signature += perch.id();
    for (const auto& file : {perch.spool(), names::spool_wal(perch.dir())}) {
      std::error_code error;
      const auto size = std::filesystem::file_size(file, error);
      signature += ' ';
      signature += error ? std::string("-") : std::to_string(size);
      const auto written = platform::last_write_time(file);
      signature += ' ';
      signature += written ? std::to_string(written->time_since_epoch().count()) : "-";
    }
    signature += '\n';
  }
  return signature;
}

UiResponse messages_answer(std::string_view query, const UiConfig& config) {
  if (!config.cache) return json_response(messages_json(query));
  const auto dir = existing_owlery_dir();
  // Taken before the spools are read. A write in between puts a newer body under an older
  // signature, and the next request reads again; the other order could pass off an old body as
  // current.
  const std::string signature = dir ? spools_signature(Owlery(*dir)) : std::string();
  const auto now = std::chrono::steady_clock::now();
  UiCache& cache = *config.cache;
  // Held during the reading too, so requests for the same query that arrive together can share one
  // reading.
  std::lock_guard lock(cache.mutex);
  // There is room for one answer, so another query replaces it. An empty body marks a cache not
  // yet filled, whose empty query and signature could otherwise match a request.
  if (cache.query != query || cache.signature != signature || now - cache.made > kUiCacheAge ||
      cache.body.empty()) {
    // The body comes first: if the reading throws, the old body still stands with its own query,
    // signature and time.
    cache.body = dump(messages_json(query));
    cache.query = std::string(query);
    cache.signature = signature;
    cache.made = now;
  }
  UiResponse response;
  response.body = cache.body;
  return response;
}

UiResponse send_answer(const UiRequest& request) {
  // With exceptions off, bad JSON gives a discarded value, which is no object and ends in the same
  // 400. Each contains() must precede its [], which on a const object requires that the key
  // exists.
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("to") || !body["to"].is_string() ||
      !body.contains("from") || !body["from"].is_string() || !body.contains("body") ||
      !body["body"].is_string()) {
    return refused(400, "a send is a JSON object with the texts \"to\", \"from\" and \"body\"");
  }
  const std::string to = body["to"];
  const std::string from = body["from"];
  if (!is_valid_owl_id(to) || !is_valid_owl_id(from)) {
    return refused(400, "\"to\" and \"from\" must be valid owl ids");
  }
  auto sent = send_result(to, from, body["body"].get<std::string>());
  if (!sent) {
    // A failed send is answered as JSON with the reason under "error", unlike the refusals above,
    // which are plain text.
    Json error;
    error["error"] = sent.error();
    return json_response(error, 500);
  }
  UiResponse response;
  response.body = to_json(*sent);
  return response;
}

UiResponse answer_checked(const UiRequest& request, const UiConfig& config) {
  const std::string_view target = request.target;
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  if (request.method == "GET" && path == "/") {
    // The printed address carries the token once; the cookie carries it
    // from then on, and the address bar forgets it.
    if (const auto given = query_value(query, "token")) {
      // A wrong token in the address is refused at once, even when the request also has a good
      // cookie.
      if (!same_token(*given, config.token)) return refused(403, "forbidden");
      UiResponse response;
      response.status = 303;
      response.content_type = "text/plain; charset=utf-8";
      response.headers.emplace_back("Location", "/");
      // HttpOnly hides the cookie from scripts, so the page's HTML is where a script can find the
      // token that a POST needs in its header. SameSite=Strict makes the browser leave the cookie
      // out of requests coming from other sites.
      response.headers.emplace_back("Set-Cookie", std::string(kUiCookie) + "=" + config.token +
                                                      "; Path=/; HttpOnly; SameSite=Strict");
      return response;
    }
  }
  // Stands before the checks of method and path, so a request without the token gets the same 403
  // for a known and an unknown path.
  if (!same_token(cookie_token(request.cookie), config.token)) return refused(403, "forbidden");

  if (request.method == "POST") {
    // A form of another site cannot set a header; a script of another site
    // would need CORS, which is never granted.
    if (!same_token(request.token_header, config.token)) return refused(403, "forbidden");
    if (path == "/api/send") return send_answer(request);
    return refused(404, "not found");
  }
  if (request.method != "GET") return refused(405, "method not allowed");
  if (path == "/") return page(config);
  if (path == "/page.js") return asset(ui_assets::kPageJs, "text/javascript; charset=utf-8");
  if (path == "/page.css") return asset(ui_assets::kPageCss, "text/css; charset=utf-8");
  if (path == "/api/owls") return json_response(owls_json());
  if (path == "/api/messages") return messages_answer(query, config);
  if (path == "/api/doctor") {
    UiResponse response;
    response.body = to_json(doctor_result(false));
    return response;
  }
  return refused(404, "not found");
}

}  // namespace

// 'self' does not cover inline scripts or styles, so the page's own must stay in /page.js and
// /page.css. A kind of load not listed falls back to default-src and is blocked.
std::vector<std::pair<std::string, std::string>> ui_security_headers() {
  return {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
       "img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
      {"X-Frame-Options", "DENY"},
  };
}

UiResponse answer_ui_request(const UiRequest& request, const UiConfig& config) {
  // Checked before anything else: a page of another name that resolves to
  // this address (DNS rebinding) must learn nothing, not even the path.
  if (request.host != config.host) return refused(403, "forbidden");
  // A FatalError becomes a 500 with its text as the body; an exception of another type passes on
  // to the caller.
  try {
    return answer_checked(request, config);
  } catch (const FatalError& e) {
    return refused(500, e.what());
  }
}

}  // namespace kiv
