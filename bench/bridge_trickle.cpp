// The latency of a fresh request to `corvalen --serve` while 700 slow clients hold connections to
// it. Each round keeps 700 clients, every one of them sending a byte a second after its opening (one
// the server ended opens a new connection instead, so at most once a second), and meanwhile sends a fresh authorised
// `/ipc/path|app_data_dir` request on a new connection every 20 ms; it prints the median, 99th
// percentile and largest latency of those requests and how many took over 100 ms (the target: none).
// The rounds: none (the baseline), heads without the token stating a body of 1,000,000 bytes on
// `/ipc` and on `/upload-file`, heads that never end, silent connections, and heads with the token
// whose bodies trickle, on `/ipc` and on `/upload-file`; for the uploads (and a baseline beside
// them) each fresh request sends its body in a write of its own after its head, so that it needs a
// place among the bodies on their way ("failed" counts its 503s). Asserts nothing. Run:
// bench_bridge_trickle [seconds per round] [clients] (default 10, 700).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cloud_process.hpp"
#include "loopback_socket.hpp"
#include "paired_timing.hpp"

namespace fs = std::filesystem;
using bench_timing::die;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "bench-trickle-token";

// `corvalen --serve` with its own folders; killed when this ends.
class Core {
 public:
  explicit Core(const fs::path& home) : port_(bench_cloud::start_serve(pid_, home, "http://127.0.0.1:9", kToken, true)) {}
  ~Core() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

using bench_socket::connect_to;
using bench_socket::ended;
using bench_socket::send_all;

// `count` connections that each send `head` on opening and then `drip` every second (none when
// empty), opened again as the server ends them, until stopped.
class Tricklers {
 public:
  Tricklers(int port, int count, std::string head, std::string drip)
      : port_(port), head_(std::move(head)), drip_(std::move(drip)) {
    for (int i = 0; i < count; ++i) fds_.push_back(open());
    thread_ = std::thread([this] { run(); });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  long reopened() const { return reopened_; }

 private:
  int open() {
    int fd = connect_to(port_);
    if (fd >= 0 && !head_.empty()) send_all(fd, head_);
    return fd;
  }
  // A connection the server ended is opened again at the next drip: each client comes back once a
  // second at most.
  void run() {
    while (!stop_) {
      std::this_thread::sleep_for(1s);
      for (int& fd : fds_) {
        if (fd >= 0 && !ended(fd)) {
          if (!drip_.empty()) send_all(fd, drip_);
          continue;
        }
        if (fd >= 0) ::close(fd);
        fd = open();
        ++reopened_;
      }
    }
  }
  int port_;
  std::string head_, drip_;
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
};

// How a fresh request sends its body: with its head in one write, or in a write of its own after
// it, as a browser's fetch may (the body then needs a place among those on their way).
enum class Body { WithHead, Apart };

// One fresh request on a new connection: its latency in milliseconds, or -1 when it got no 200.
double fresh_request(int port, Body sent) {
  const std::string body = "{}";
  const std::string head = fmt::format(
      "POST /ipc/path%7Capp_data_dir HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      port, kToken, body.size());
  const auto start = Clock::now();
  int fd = connect_to(port);
  if (fd < 0) return -1;
  if (sent == Body::WithHead) {
    send_all(fd, head + body);
  } else {
    send_all(fd, head);
    send_all(fd, body);
  }
  const std::string reply = bench_socket::read_until_closed(fd);
  ::close(fd);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return reply.starts_with("HTTP/1.1 200 ") ? ms : -1;
}

void round(const char* name, int port, int seconds, int clients, const std::string& head, const std::string& drip,
           Body sent = Body::WithHead) {
  std::unique_ptr<Tricklers> slow;
  if (clients > 0) slow = std::make_unique<Tricklers>(port, clients, head, drip);
  std::this_thread::sleep_for(500ms);  // let the server take them all in
  std::vector<double> latencies;
  int failed = 0;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    double ms = fresh_request(port, sent);
    if (ms < 0) ++failed;
    else latencies.push_back(ms);
    std::this_thread::sleep_for(20ms);
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))];
  };
  const auto over = std::count_if(latencies.begin(), latencies.end(), [](double ms) { return ms > 100; });
  std::printf("%-44s %5zu requests  median %7.2f ms  p99 %7.2f ms  max %7.2f ms  over 100 ms: %ld  failed: %d  reopened: %ld\n",
              name, latencies.size(), at(0.5), at(0.99), latencies.empty() ? 0.0 : latencies.back(),
              static_cast<long>(over), failed, slow ? slow->reopened() : 0L);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 700;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  const fs::path home = fs::temp_directory_path() / fmt::format("bench-bridge-trickle-{}", getpid());
  fs::create_directories(home);
  {
    Core core(home);
    const int port = core.port();
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
    const std::string length = "Content-Length: 1000000\r\n\r\n";
    const std::string token = fmt::format("Authorization: Bearer {}\r\n", kToken);
    std::printf("fresh requests while %d clients hold connections, %d s a round\n", clients, seconds);
    round("no slow clients", port, seconds, 0, "", "");
    round("/ipc heads without the token, a byte a second", port, seconds, clients,
          "POST /ipc/get_settings HTTP/1.1\r\n" + host + length, "a");
    round("/upload-file heads without the token", port, seconds, clients,
          "POST /upload-file?extension=jpg HTTP/1.1\r\n" + host + length, "a");
    round("heads that never end", port, seconds, clients, "POST /ipc/get_settings HTTP/1.1\r\n" + host + "X-Slow: ", "a");
    round("silent connections", port, seconds, clients, "", "");
    round("/ipc heads with the token, bodies trickling", port, seconds, clients,
          "POST /ipc/get_settings HTTP/1.1\r\n" + host + token + length, " ");
    // Uploads have places of their own: the fresh requests' bodies, sent apart, find theirs.
    round("no slow clients, bodies apart", port, seconds, 0, "", "", Body::Apart);
    round("/upload-file with the token, bodies trickling", port, seconds, clients,
          "POST /upload-file?extension=bin HTTP/1.1\r\n" + host + token + length, " ", Body::Apart);
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
