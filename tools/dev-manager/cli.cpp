// The remote access subcommands: a tunnel request, a WebSocket tunnel and
// an interactive shell, driven by hand through the admin API.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cstdio>
#include <functional>
#include <thread>

#include "admin_client.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "commands.h"
#include "transport/http_client.h"
#include "transport/io_runtime.h"
#include "transport/url.h"
#include "transport/websocket.h"

namespace korvo::devmanager {
namespace {

std::atomic<bool> windowChanged = false;

// The local terminal in raw mode while a remote shell has it; restored on
// every way out.
class RawTerminal {
 public:
  RawTerminal() {
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    struct termios raw = saved_;
    ::cfmakeraw(&raw);
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  struct termios saved_ {};
  bool active_ = false;
};

// The local window size; 24x80 when standard input is no terminal.
std::pair<int, int> windowSize() {
  struct winsize ws {};
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    return {ws.ws_row, ws.ws_col};
  }
  return {24, 80};
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The admin API's WebSocket for this command's two threads: the terminal's
// input is read with blocking calls, so each operation runs on the event
// loop while its caller waits. One reader and one writer at a time.
class AdminSocket {
 public:
  AdminSocket(transport::IoRuntime& io, std::unique_ptr<transport::WebSocket> socket)
      : io_(io), socket_(std::move(socket)) {}
  ~AdminSocket() {
    net::asio::post(io_.executor(), [socket = socket_] { socket->abort(); });
  }
  AdminSocket(const AdminSocket&) = delete;
  AdminSocket& operator=(const AdminSocket&) = delete;

  // The end of `ctx` while a read waits closes the connection normally.
  Result<transport::WsMessage> read(const Context& ctx) {
    const ContextRegistration closeOnDone = ctx.onDone([socket = socket_, ex = io_.executor()] {
      net::asio::co_spawn(
          ex, transport::closeWithin(socket, 1000, std::string(), std::chrono::seconds(2)),
          net::logFailure("websocket close"));
    });
    return io_.run([](std::shared_ptr<transport::WebSocket> s) -> net::Task<Result<transport::WsMessage>> {
      co_return co_await s->read();
    }(socket_));
  }
  Result<void> write(std::string data, bool binary) {
    return io_.run(
        [](std::shared_ptr<transport::WebSocket> s, std::string d, bool b) -> net::Task<Result<void>> {
          co_return co_await s->write(std::move(d), b);
        }(socket_, std::move(data), binary));
  }

 private:
  transport::IoRuntime& io_;
  std::shared_ptr<transport::WebSocket> socket_;
};

}  // namespace

// A WebSocket to the admin API at `target` (path and query); nothing after
// printing why.
std::shared_ptr<AdminSocket> dialAdmin(transport::IoRuntime& io,
                                                        const std::string& admin,
                                                        const std::string& target) {
  auto base = transport::parseURL(admin);
  if (!base) {
    std::fprintf(stderr, "%s\n", base.error().what());
    return nullptr;
  }
  transport::WebSocketDialOptions options;
  options.dial.proxy = transport::ProxySettings{};
  auto dialed = io.run(
      [](std::string u,
         transport::WebSocketDialOptions o) -> net::Task<Result<transport::WebSocketDialResult>> {
        co_return co_await transport::dialWebSocket(Context::background(), u, std::move(o));
      }("ws://" + base->authority() + target, std::move(options)));
  if (!dialed || !dialed->socket) {
    std::string why = !dialed ? dialed.error().message()
                      : dialed->refused
                          ? "status " + std::to_string(dialed->refused->status) + ": " +
                                std::string(trimSpace(dialed->refused->body))
                          : dialed->error.value_or(Error("websocket dial failed")).message();
    std::fprintf(stderr, "%s\n", why.c_str());
    return nullptr;
  }
  return std::make_shared<AdminSocket>(io, std::move(dialed->socket));
}

int runWebSocket(std::span<const std::string> args) {
  Call call;
  std::string subprotocols;
  if (int rc = parseCall("websocket", args, {"NODE", "TARGET", "PATH"}, call,
                         [&](FlagSet& f) {
                           f.text("subprotocols", &subprotocols, "",
                                  "subprotocols to offer, comma-separated");
                         });
      rc >= 0) {
    return rc;
  }
  std::string path = call.operands[2], query;
  if (const auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  transport::IoRuntime io;
  auto conn = dialAdmin(io, call.admin,
                        nodePath(call.operands[0], "websocket") +
                            "?target=" + transport::escapeQueryComponent(call.operands[1]) +
                            "&path=" + transport::escapeQueryComponent(path) +
                            "&raw_query=" + transport::escapeQueryComponent(query) +
                            "&subprotocols=" + transport::escapeQueryComponent(subprotocols));
  if (!conn) return 1;
  // The node takes frames only for an open tunnel: input waits for the
  // opening report.
  auto opened = conn->read(Context::background());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().what());
    return 1;
  }
  std::printf("%s\n", opened->data.c_str());
  std::fflush(stdout);
  if (opened->data.find("\"error\"") != std::string::npos) return 1;
  // Each line of input goes to the panel as a text message; each message
  // that comes back is printed on a line of its own, the end report last.
  // The end of the input closes the tunnel normally, once what the panel
  // answers to the last lines had a moment to come back.
  constexpr auto kLinger = std::chrono::seconds(2);
  const Context reading = Context::background().child();
  std::atomic<bool> done = false;
  std::jthread input([&] {
    std::string pending;
    while (!done) {
      struct pollfd p {
        STDIN_FILENO, POLLIN, 0
      };
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        if (!conn->write(pending.substr(0, nl), false)) return;
        pending.erase(0, nl + 1);
      }
    }
    (void)reading.waitFor(kLinger);
    reading.cancel();
  });
  for (;;) {
    auto m = conn->read(reading);
    if (!m) break;
    std::printf("%s\n", m->data.c_str());
    std::fflush(stdout);
  }
  done = true;
  return 0;
}

int runShell(std::span<const std::string> args) {
  Call call;
  std::string command;
  if (int rc = parseCall("shell", args, {"NODE"}, call,
                         [&](FlagSet& f) {
                           f.text("command", &command, "", "run this instead of a login shell");
                         });
      rc >= 0) {
    return rc;
  }
  transport::IoRuntime io;
  const auto [rows, cols] = windowSize();
  auto conn = dialAdmin(io, call.admin,
                        nodePath(call.operands[0], "shell") + "?rows=" + std::to_string(rows) +
                            "&cols=" + std::to_string(cols) +
                            "&command=" + transport::escapeQueryComponent(command));
  if (!conn) return 1;

  struct sigaction onWinch {};
  onWinch.sa_handler = [](int) { windowChanged = true; };
  ::sigaction(SIGWINCH, &onWinch, nullptr);
  RawTerminal raw;
  std::atomic<bool> done = false;
  // Keystrokes and window sizes go out from a thread of their own; the end
  // of the input does not end the shell (what was typed may end it).
  std::jthread input([&] {
    bool open = true;
    while (!done) {
      if (windowChanged.exchange(false)) {
        const auto [r, c] = windowSize();
        (void)conn->write("{\"rows\":" + std::to_string(r) + ",\"cols\":" + std::to_string(c) + "}",
                          false);
      }
      struct pollfd p {
        STDIN_FILENO, POLLIN, 0
      };
      if (!open || ::poll(&p, 1, 200) <= 0) {
        if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        open = false;
        continue;
      }
      if (!conn->write(std::string(buf, static_cast<std::size_t>(n)), true)) {
        break;
      }
    }
  });
  int status = 1;
  for (;;) {
    auto m = conn->read(Context::background());
    if (!m) {
      std::fprintf(stderr, "\r\nconnection closed: %s\r\n", m.error().what());
      break;
    }
    if (m->binary) {
      writeAll(STDOUT_FILENO, m->data);
      continue;
    }
    auto report = parseJson(m->data);
    if (!report || !report->is_object()) continue;
    const auto& obj = report->get_object();
    if (const auto* e = obj.if_contains("error"); e != nullptr && e->is_string()) {
      std::fprintf(stderr, "%s\r\n", e->get_string().c_str());
      break;
    }
    const auto* code = obj.if_contains("exit_code");
    const std::int64_t exitCode = code != nullptr && code->is_int64() ? code->get_int64() : 0;
    status = exitCode >= 0 && exitCode <= 255 ? static_cast<int>(exitCode) : 1;
    break;
  }
  done = true;
  return status;
}

int runTunnel(std::span<const std::string> args) {
  Call call;
  std::string method = "GET", body;
  if (int rc = parseCall("tunnel", args, {"NODE", "TARGET", "PATH"}, call,
                         [&](FlagSet& f) {
                           f.text("method", &method, "GET", "HTTP method");
                           f.text("body", &body, "", "request body");
                         });
      rc >= 0) {
    return rc;
  }
  const std::string& target = call.operands[1];
  std::string path = call.operands[2], query;
  if (const auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  JsonWriter w;
  w.beginObject();
  w.key("target").string(target);
  w.key("method").string(method);
  w.key("path").string(path);
  if (!query.empty()) w.key("raw_query").string(query);
  if (!body.empty()) w.key("body_base64").string(base64Encode(body));
  w.endObject();
  auto answer = exchange("POST", call.admin + nodePath(call.operands[0], "tunnel"), w.take(),
                         std::chrono::seconds(90));
  if (!answer) return 1;
  auto doc = parseJson(*answer);
  if (!doc || !doc->is_object()) {
    std::fprintf(stderr, "unexpected answer: %s\n", answer->c_str());
    return 1;
  }
  const auto& response = doc->get_object();
  if (const auto* e = response.if_contains("error"); e != nullptr && e->is_string()) {
    std::fprintf(stderr, "%s\n", e->get_string().c_str());
    return 1;
  }
  const auto* status = response.if_contains("status_code");
  std::printf("status %lld\n", status != nullptr && status->is_int64()
                                   ? static_cast<long long>(status->get_int64())
                                   : 0LL);
  if (const auto* h = response.if_contains("headers"); h != nullptr && h->is_object()) {
    for (const auto& [name, values] : h->get_object()) {
      if (!values.is_array()) continue;
      for (const auto& v : values.get_array()) {
        if (v.is_string())
          std::printf("%s: %s\n", std::string(name).c_str(), v.get_string().c_str());
      }
    }
  }
  std::printf("\n");
  std::fflush(stdout);
  if (const auto* b = response.if_contains("body_base64"); b != nullptr && b->is_string()) {
    auto bytes = base64Decode(b->get_string());
    if (bytes)
      writeAll(STDOUT_FILENO,
               std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  return 0;
}

}  // namespace korvo::devmanager
