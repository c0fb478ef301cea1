// One request on a kept-alive connection next to the same request on a new connection, against the
// loopback bridge of `corvalen --serve` (an IPC command run through the dispatcher) and against a
// local corvalen-cloud (the relay's event list of an account). Each request is sent in one piece
// from a plain socket, as a browser or libcurl sends it, so that only the servers' side is timed;
// the two ways are timed in turns. A kept-alive request that waits for the client's delayed
// acknowledgement shows as some 40 ms against well under 1 ms; the target ratio is at most 1.2.
// Prints figures; asserts nothing. Run: bench_round_trips [requests] (default 60 each way).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/ai_throttle.hpp"
#include "bridge/http_bridge.hpp"
#include "cloud_process.hpp"
#include "commands/app_handle.hpp"
#include "commands/dispatcher.hpp"
#include "domain/pool.hpp"
#include "paired_timing.hpp"
#include "sync/polling_state.hpp"

namespace fs = std::filesystem;
using namespace corvalen;
using bench_timing::die;

namespace {

// A blocking loopback socket speaking HTTP/1.1: one request written in one piece, one reply read by
// its Content-Length.
class Socket {
 public:
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) die("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The reply's status; stops the benchmark when the connection fails.
  int exchange(const std::string& request) {
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) die("send failed");
      sent += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = buffer_.substr(0, head_end);
    auto at = head.find("Content-Length: ");
    if (at == std::string::npos) die("reply without Content-Length: " + head);
    const std::size_t length = std::stoul(head.substr(at + 16));
    while (buffer_.size() < head_end + 4 + length) fill();
    buffer_.erase(0, head_end + 4 + length);
    return std::stoi(head.substr(9, 3));
  }

 private:
  void fill() {
    char block[16384];
    ssize_t n = ::recv(fd_, block, sizeof block, 0);
    if (n <= 0) die("the server closed the connection");
    buffer_.append(block, static_cast<std::size_t>(n));
  }

  int fd_;
  std::string buffer_;
};

struct Target {
  std::string name;
  int port;
  std::string request;
};

struct Figures {
  double kept_ms;
  double fresh_ms;
};

Figures measure(const Target& t, int requests) {
  std::optional<Socket> kept;
  kept.emplace(t.port);
  int served_on_kept = 0;
  auto check = [&](int status) {
    if (status != 200) die(fmt::format("{}: status {}", t.name, status));
  };
  for (int i = 0; i < 5; ++i) check(Socket(t.port).exchange(t.request));  // warm both servers
  check(kept->exchange(t.request));
  auto [kept_ms, fresh_ms] = bench_timing::paired_medians(
      requests,
      [&] {
        // The servers end a connection after 100 requests; a new one is opened outside the timing.
        if (++served_on_kept == 90) {
          kept.emplace(t.port);
          check(kept->exchange(t.request));
          served_on_kept = 0;
        }
        check(kept->exchange(t.request));
      },
      [&] { check(Socket(t.port).exchange(t.request)); });
  return {kept_ms, fresh_ms};
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  auto home = bench_timing::make_temp_dir("round-trips");
  fs::create_directories(home / "cloud");
  bench_cloud::Cloud cloud(bench_cloud::cloud_binary(), home / "cloud");
  auto tenant = nlohmann::json::parse(cloud.cli("tenant create --admin 王管理"));
  const std::string token = tenant["admin"]["token"];
  const int cloud_port = std::stoi(cloud.url().substr(cloud.url().rfind(':') + 1));

  HeadlessAppHandle app;
  app.shared_pool = std::make_shared<SharedPool>();
  app.throttle = std::make_shared<AiThrottle>();
  app.polling_state = std::make_shared<PollingState>();
  bridge::HttpBridge bridge(app, {});
  if (!bridge.start()) die("the bridge did not start");
  const std::string bridge_host = fmt::format("127.0.0.1:{}", bridge.port());
  const std::string body = "{}";

  const std::vector<Target> targets = {
      {"bridge: POST /ipc/get_salt_status", bridge.port(),
       fmt::format("POST /ipc/get_salt_status HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
                   "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                   bridge_host, bridge.token(), body.size(), body)},
      {"corvalen-cloud: GET /api/sync/events", cloud_port,
       fmt::format("GET /api/sync/events?limit=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n",
                   cloud_port, token)},
  };
  // Measured on this machine before the fix (60 requests each way, medians).
  const std::vector<Figures> before = {{44.0, 0.45}, {41.9, 0.52}};
  fmt::print("{} requests each way, medians; kept-alive / new connection (target at most 1.2x)\n", requests);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto f = measure(targets[i], requests);
    const double ratio = f.kept_ms / f.fresh_ms;
    fmt::print("{:<40} kept-alive {:7.3f} ms  new connection {:7.3f} ms  ratio {:5.2f}x {}  (before: {:.1f} vs {:.2f} ms, "
               "{:.0f}x)\n",
               targets[i].name, f.kept_ms, f.fresh_ms, ratio, ratio <= 1.2 ? "ok" : "OVER", before[i].kept_ms,
               before[i].fresh_ms, before[i].kept_ms / before[i].fresh_ms);
    std::fflush(stdout);
  }
  bridge.stop();
  fs::remove_all(home);
  return 0;
}
