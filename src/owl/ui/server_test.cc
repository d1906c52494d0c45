// The page's server over real loopback connections: what a request without
// the token, with a foreign Host or a POST without the header token gets
// (403 and no data), what the token's first use and the page carry, and that
// a send from the page lands in the target's spool with its sender.
#include "owl/ui/server.h"

#include <utility>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/spool/consumer.h"
#include "common/spool/spool.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using testing::HomeTest;
using testing::PerchBuilder;
using testing::SpoolRow;

// Runs serve_ui on a second thread over a temporary home and talks to it through real sockets with
// a blocking client. SetUp lets the system pick the port and waits on a promise for the bound
// host, and TearDown raises stop_ and joins the thread. Requests go out on a connection of their
// own, so a test depends on server state and spool files, not on a kept connection. kToken is both
// the server's configured token and what the tests present in the cookie, the header or the
// address.
const std::string kToken(64, 'a');
const std::string kCookie = std::string(kUiCookie) + "=" + kToken;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// One request on a connection of its own; `host` "" sends no Host header.
Reply request(const tcp::endpoint& at, const std::string& method, const std::string& target,
              const std::string& host,
              const std::vector<std::pair<std::string, std::string>>& headers,
              const std::string& body = {}) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(at);
  // 11 is HTTP/1.1, the version in which a missing Host header is itself a case to test.
  http::request<http::string_body> asked(http::string_to_verb(method), target, 11);
  if (!host.empty()) asked.set(http::field::host, host);
  for (const auto& [name, value] : headers) asked.set(name, value);
  asked.body() = body;
  // Sets Content-Length for a body that is not empty, on a GET too. Without it the server would
  // take the body's bytes for the start of another request.
  asked.prepare_payload();
  http::write(socket, asked);
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::read(socket, buffer, answer);
  Reply reply;
  reply.status = static_cast<int>(answer.result_int());
  for (const auto& field : answer) {
    // The map compares names by exact case, and a header sent twice keeps its last value.
    reply.headers[std::string(field.name_string())] = std::string(field.value());
  }
  reply.body = answer.body();
  return reply;
}

class UiServerTest : public HomeTest {
 protected:
  void SetUp() override {
    UiConfig config;
    config.token = kToken;
    config.default_sender = "tester";
    config.cache = std::make_shared<UiCache>();  // as owl ui serves
    std::promise<std::string> bound;
    auto host = bound.get_future();
    // config is copied, because the thread goes on using it after SetUp has returned; bound is
    // needed only until the host is known.
    server_ = std::thread([this, config, &bound] {
      auto served = serve_ui(
          "127.0.0.1:0", config, [&](const std::string& h) { bound.set_value(h); },
          [this] { return stop_.load(); });
      // When serve_ui fails before calling ready, the error travels through the same promise.
      // SetUp then stops at the prefix check below instead of waiting forever.
      if (!served) bound.set_value("failed: " + served.error());
    });
    host_ = host.get();
    ASSERT_EQ(host_.rfind("127.0.0.1:", 0), 0u) << host_;
    endpoint_ = tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                              static_cast<unsigned short>(std::stoul(host_.substr(10))));
  }
  void TearDown() override {
    stop_ = true;
    // Destroying a thread that is still joinable ends the process, so the join must come before
    // the fixture goes. The server sees stop_ at its next poll, about 100 ms later at most when
    // idle.
    if (server_.joinable()) server_.join();
  }

  Perch bob() const { return testing::perch_at(home_.owlery() / "bob"); }

  Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
    return request(endpoint_, "GET", target, host_, headers);
  }

  // Written by the test's thread and read by the server's, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread server_;
  std::string host_;
  tcp::endpoint endpoint_;
};

TEST_F(UiServerTest, EveryRequestWithoutTheTokenOrRightHostIsRefusedWithNoData) {
  // This one message is what a wrongly answered request could reveal, and it is the row count that
  // must still stand at the end.
  PerchBuilder(home_.owlery(), "bob").message(SpoolRow{"alice", "secret plans", 5});
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string host;  // "=" for the bound one
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The rows with a foreign, different or absent Host carry the right token, so the Host check
  // alone can refuse them. The POST rows use the bound Host and lack or spoil one of the two
  // places a POST must carry the token.
  const std::vector<Case> cases = {
      {"no token, page", "GET", "/", "=", {}},
      {"no token, messages", "GET", "/api/messages", "=", {}},
      {"no token, owls", "GET", "/api/owls", "=", {}},
      {"no token, script", "GET", "/page.js", "=", {}},
      {"a wrong token in the cookie",
       "GET",
       "/api/messages",
       "=",
       {{"Cookie", std::string(kUiCookie) + "=" + std::string(64, 'b')}}},
      {"a token one character short",
       "GET",
       "/api/messages",
       "=",
       {{"Cookie", kCookie.substr(0, kCookie.size() - 1)}}},
      {"a wrong token in the address", "GET", "/?token=" + std::string(64, 'b'), "=", {}},
      {"a foreign Host with the token",
       "GET",
       "/api/messages",
       "evil.example:80",
       {{"Cookie", kCookie}}},
      {"a foreign Host with the token in the address",
       "GET",
       "/?token=" + kToken,
       "evil.example",
       {}},
      {"localhost is not the bound address",
       "GET",
       "/api/messages",
       "localhost",
       {{"Cookie", kCookie}}},
      {"no Host", "GET", "/api/messages", "", {{"Cookie", kCookie}}},
      {"a POST with the cookie but no header token",
       "POST",
       "/api/send",
       "=",
       {{"Cookie", kCookie}, {"Content-Type", "application/json"}}},
      {"a POST with a wrong header token",
       "POST",
       "/api/send",
       "=",
       {{"Cookie", kCookie}, {kUiTokenHeader, std::string(64, 'b')}}},
      {"a POST with the header token but no cookie",
       "POST",
       "/api/send",
       "=",
       {{kUiTokenHeader, kToken}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound host is known only at run time, so "=" is replaced here, while "" passes through
    // and leaves the header out. The body would be a valid send, so a POST let through by mistake
    // would add a row to bob's spool.
    const Reply reply = request(endpoint_, c.method, c.target, c.host == "=" ? host_ : c.host,
                                c.headers, R"({"to":"bob","from":"eve","body":"injected"})");
    EXPECT_EQ(reply.status, 403);
    // The text is the same for every case, so a refusal does not tell which check failed.
    EXPECT_EQ(reply.body, "forbidden\n");
    EXPECT_FALSE(reply.headers.contains("Set-Cookie"));
    EXPECT_FALSE(reply.headers.contains("Access-Control-Allow-Origin"));
  }
  // Nothing was sent by any of them.
  EXPECT_EQ(testing::read_spool(home_.owlery() / "bob").size(), 1u);
}

TEST_F(UiServerTest, TheTokenOnceInTheAddressBecomesAStrictHttpOnlyCookie) {
  // No cookie is sent here: the token in the address is the sole credential.
  Reply first = get("/?token=" + kToken, {});
  EXPECT_EQ(first.status, 303);
  // operator[] gives "" for a header that did not come, so a missing one fails the comparison
  // instead of throwing.
  EXPECT_EQ(first.headers["Location"], "/");
  EXPECT_EQ(first.headers["Set-Cookie"], kCookie + "; Path=/; HttpOnly; SameSite=Strict");

  // Another cookie stands in front, so the server has to find its own within the list.
  Reply page = get("/", {{"Cookie", "other=1; " + kCookie}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["Content-Security-Policy"],
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
            "img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_EQ(page.headers["X-Content-Type-Options"], "nosniff");
  EXPECT_FALSE(page.headers.contains("Access-Control-Allow-Origin"));
  EXPECT_NE(page.body.find("<script src=\"/page.js\""), std::string::npos);
  // "tester" is the default sender set in SetUp, which the page carries in an attribute.
  EXPECT_NE(page.body.find("content=\"tester\""), std::string::npos);
  // No inline script or style: the policy would block them.
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  // Left open, this also matches a style tag with attributes. The script search above has to close
  // its tag, since the page does contain a script tag with a src.
  EXPECT_EQ(page.body.find("<style"), std::string::npos);
}

TEST_F(UiServerTest, MessagesComeAsJsonTextWithTheirReceipts) {
  PerchBuilder(home_.owlery(), "bob")
      .message(SpoolRow{"alice", "<img src=x onerror=alert(1)>", 5})
      .message(SpoolRow{"alice", "<script>alert(2)</script>", 6, 0, true});
  Reply reply = get("/api/messages", {{"Cookie", kCookie}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["Content-Type"], "application/json");
  EXPECT_EQ(reply.headers["X-Content-Type-Options"], "nosniff");
  // The markup comes back unchanged inside a JSON string. The JSON content type and nosniff
  // checked above keep a browser from rendering it as HTML.
  EXPECT_NE(reply.body.find(R"("body":"<img src=x onerror=alert(1)>")"), std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find(R"("state":"pending")"), std::string::npos);
  EXPECT_NE(reply.body.find(R"("state":"delivered")"), std::string::npos);

  // The answer given again is never older than the spools: each change is
  // in the next one.
  struct Change {
    const char* name;
    // ASSERT_TRUE needs a function returning void. A failed one leaves just this function, and the
    // loop below still makes its second request.
    std::function<void()> make;
    std::string seen;
  };
  const std::vector<Change> changes = {
      {"a message queued", [this] { ASSERT_TRUE(enqueue_message(bob(), "carol", "later")); },
       R"("body":"later")"},
      {"a message taken",
       [this] {
         // Message 1 is the first one built above, which is still pending and so can be taken.
         const std::array<std::int64_t, 1> first{1};
         ASSERT_TRUE(take_messages(bob(), first, kWayInbox));
       },
       R"("way":"inbox")"},
      {"a new owl's message",
       [this] {
         // dave has no perch when the earlier answers are made, so this change appears outside the
         // spools read so far.
         PerchBuilder(home_.owlery(), "dave");
         ASSERT_TRUE(enqueue_message(testing::perch_at(home_.owlery() / "dave"), "bob", "hi dave"));
       },
       R"("owl":"dave")"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    // This request gives the shared cache an answer from before the change. If that were served
    // again, the search after the change would fail.
    const std::string before = get("/api/messages", {{"Cookie", kCookie}}).body;
    EXPECT_EQ(before.find(c.seen), std::string::npos);
    c.make();
    const std::string after = get("/api/messages", {{"Cookie", kCookie}}).body;
    EXPECT_NE(after.find(c.seen), std::string::npos) << after;
  }
}

TEST_F(UiServerTest, ASendFromThePageLandsInTheTargetsSpoolWithItsSender) {
  PerchBuilder(home_.owlery(), "bob");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::size_t rows;  // in bob's spool afterwards
  };
  // The cases share one spool and run in order: the first adds the single row, and the refused
  // ones must leave the count at 1.
  const std::vector<Case> cases = {
      {"a message", R"({"to":"bob","from":"carol","body":"hello from the page"})", 200, 1},
      {"not JSON", "to=bob&from=carol&body=x", 400, 1},
      {"a sender that is no owl id", R"({"to":"bob","from":"../x","body":"x"})", 400, 1},
      {"a body that is not text", R"({"to":"bob","from":"carol","body":5})", 400, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = request(endpoint_, "POST", "/api/send", host_,
                                {{"Cookie", kCookie}, {kUiTokenHeader, kToken}}, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(testing::read_spool(home_.owlery() / "bob").size(), c.rows);
  }
  // Read once more for the content: the row that remains has to be the first case's.
  const auto rows = testing::read_spool(home_.owlery() / "bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "carol");
  EXPECT_EQ(rows[0].body, "hello from the page");
}

TEST_F(UiServerTest, OnlyLoopbackAddressesAreServed) {
  // Two are numeric but not loopback, one has no port, one has a port above 65535, and localhost
  // is a name where a number is required.
  for (const char* address :
       {"0.0.0.0:0", "192.0.2.1:0", "127.0.0.1", "127.0.0.1:99999", "localhost:0"}) {
    SCOPED_TRACE(address);
    // Should an address be accepted by mistake, a stop that is true at once ends the server at its
    // first poll instead of hanging the test.
    auto served = serve_ui(address, UiConfig{}, nullptr, [] { return true; });
    EXPECT_FALSE(served);
  }
}

}  // namespace
}  // namespace kiv
