// The page's server over Boost.Beast's HTTP parser and writer.
#include "owl/ui/server.h"

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace kiv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Serves HTTP/1 connections from the one thread that runs the io_context. serve_ui parses the
// address, binds, reports the bound host and then blocks in the event loop, where Server accepts
// sockets and polls the stop callback. A Connection goes round read, answer and write_reply, then
// back to read or on to close, with one socket operation pending at a time. The shared_ptr held by
// the pending handler is what keeps a Connection alive. Server and its connections refer to the
// config in serve_ui's frame, so they must not outlive that call.
constexpr auto kIdleClose = 30s;
constexpr auto kStopCheck = 100ms;

std::string header(const http::request<http::string_body>& request, http::field field) {
  const auto found = request.find(field);
  // An absent header and an empty one both come out as "", so the caller cannot tell them apart.
  return found == request.end() ? std::string() : std::string(found->value());
}

std::string header(const http::request<http::string_body>& request, std::string_view name) {
  // Beast's string_view may be a Boost type that does not convert from std::string_view, so it is
  // built from pointer and length.
  const auto found = request.find(beast::string_view(name.data(), name.size()));
  return found == request.end() ? std::string() : std::string(found->value());
}

// One connection: requests read and answered in turn until the client
// closes, asks to close, or stays idle.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const UiConfig& config)
      : stream_(std::move(socket)), config_(config) {}

  void start() { read(); }

 private:
  void read() {
    // A parser takes a single message, so each request needs a new one. buffer_ stays, since it
    // may already hold the first bytes of the next request.
    parser_.emplace();
    parser_->body_limit(kUiMaxRequestBytes);
    parser_->header_limit(64 * 1024);
    // The deadline covers the whole read and is not pushed back by arriving bytes: a request still
    // incomplete after 30 s ends with a timeout error.
    stream_.expires_after(kIdleClose);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->answer(error); });
  }

  void answer(beast::error_code error) {
    if (error) {
      // A request too large or malformed is answered once, then closed.
      if (error == http::error::body_limit || error == http::error::header_limit) {
        // 11 is HTTP/1.1. The connection is not kept, because the unread rest of the request would
        // be parsed as the next one.
        write_reply(UiResponse{413, "text/plain; charset=utf-8", "too large\n", {}}, 11, false);
      } else {
        // Other errors, such as the client's end of stream or the timeout, get no reply.
        close();
      }
      return;
    }
    const auto& request = parser_->get();
    UiRequest asked;
    asked.method = std::string(request.method_string());
    asked.target = std::string(request.target());
    asked.host = header(request, http::field::host);
    asked.cookie = header(request, http::field::cookie);
    asked.token_header = header(request, kUiTokenHeader);
    asked.content_type = header(request, http::field::content_type);
    asked.body = request.body();
    // This runs on the event loop's thread, so while it works no other connection advances and
    // stop is not polled.
    write_reply(answer_ui_request(asked, config_), request.version(), request.keep_alive());
  }

  void write_reply(const UiResponse& reply, unsigned version, bool keep_alive) {
    // async_write takes the message by reference. The handler shares ownership so that it lives
    // until the write is done.
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version);
    response->set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : ui_security_headers()) response->set(name, value);
    // set replaces a field of the same name, so the reply's own headers win over the ones above,
    // and of a name given twice the last value stays.
    for (const auto& [name, value] : reply.headers) response->set(name, value);
    response->body() = reply.body;
    response->keep_alive(keep_alive);
    // Derives Content-Length from the body, so it has to come after the body is set.
    response->prepare_payload();
    stream_.expires_after(kIdleClose);
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code error, std::size_t) {
                        if (error || !response->keep_alive()) {
                          self->close();
                        } else {
                          self->read();
                        }
                      });
  }

  void close() {
    beast::error_code ignored;
    // Ends the sending side first, so the client sees a normal end of stream after the reply. An
    // error here means the socket is already down and changes nothing.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const UiConfig& config_;
};

class Server final {
 public:
  Server(asio::io_context& io, tcp::acceptor& acceptor, const UiConfig& config,
         const std::function<bool()>& stop)
      : io_(io), acceptor_(acceptor), config_(config), stop_(stop), timer_(io) {}

  void start() {
    accept();
    watch();
  }

 private:
  void accept() {
    // The handlers capture a plain this, so the Server must exist for as long as the io_context
    // runs.
    acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
      if (!error) std::make_shared<Connection>(std::move(socket), config_)->start();
      if (acceptor_.is_open()) accept();
    });
  }

  void watch() {
    timer_.expires_after(kStopCheck);
    timer_.async_wait([this](beast::error_code) {
      // With an empty stop the polling goes on and the server has no end of its own. io_.stop()
      // makes run() return without waiting for replies still being written.
      if (stop_ && stop_()) {
        io_.stop();
        return;
      }
      watch();
    });
  }

  asio::io_context& io_;
  tcp::acceptor& acceptor_;
  const UiConfig& config_;
  const std::function<bool()>& stop_;
  asio::steady_timer timer_;
};

// The address and port of "HOST:PORT" or "[HOST]:PORT".
Result<tcp::endpoint> parse_endpoint(const std::string& text) {
  // The last colon separates the port, as an IPv6 host has colons itself: "[::1]:80" gives "[::1]"
  // and "80", and the brackets are then taken off.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return Err{"an address is HOST:PORT: " + text};
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  // Length and digits are checked before std::stoul, which would throw on other text. "99999"
  // passes both and fails on the range.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return Err{"not a port number: " + port};
  }
  beast::error_code error;
  const auto ip = asio::ip::make_address(host, error);
  if (error) return Err{"not a numeric address: " + host};
  // Any local user may connect to a loopback port, which the token guards;
  // an address other machines reach is not offered at all.
  if (!ip.is_loopback()) return Err{"not a loopback address: " + host};
  return tcp::endpoint(ip, static_cast<unsigned short>(std::stoul(port)));
}

// An IPv6 address gets its brackets back, so ::1 with port 8080 gives "[::1]:8080".
std::string host_of(const tcp::endpoint& endpoint) {
  const auto ip = endpoint.address();
  const std::string name = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return name + ":" + std::to_string(endpoint.port());
}

}  // namespace

std::optional<std::string> refuse_ui_address(const std::string& address) {
  auto endpoint = parse_endpoint(address);
  if (!endpoint) return std::move(endpoint).error();
  return std::nullopt;
}

Result<void> serve_ui(const std::string& address, UiConfig config,
                      const std::function<void(const std::string& host)>& ready,
                      const std::function<bool()>& stop) {
  auto endpoint = parse_endpoint(address);
  if (!endpoint) return Err{std::move(endpoint).error()};
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  beast::error_code error;
  acceptor.open(endpoint->protocol(), error);
  // Each step runs only if those before it succeeded, so error keeps the first failure.
  if (!error) acceptor.bind(*endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Err{"cannot listen on " + address + ": " + error.message()};
  // Asked of the bound socket, not taken from the argument, so a port of 0 has become the real
  // one.
  config.host = host_of(acceptor.local_endpoint());
  // The socket is listening by now: a client that connects from within ready waits in the backlog
  // until io.run() starts.
  if (ready) ready(config.host);
  Server server(io, acceptor, config, stop);
  server.start();
  io.run();
  return {};
}

}  // namespace kiv
