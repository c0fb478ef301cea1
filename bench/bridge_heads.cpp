// What request heads past the bridge's 64 KiB limit, sent in one burst, cost everyone else: a
// signed-in `corvalen --serve` (against a local corvalen-cloud) takes a fresh `get_settings` on a
// new connection every 20 ms, first alone, then while 4 clients each send, over and over on new
// connections, one head in one write: 80 KB without the token, 878 KiB of 100,000 "Range: x" lines
// to `GET /` without the token, and the same with the token. Prints the fresh requests' p50, p99 and
// largest latency beside the alone round's, and what the heads were answered (the target: every one
// 431, the fresh requests' p99 within a few times alone's). Asserts nothing.
// Run: bench_bridge_heads [seconds per round] (default 10).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cloud_process.hpp"
#include "loopback_socket.hpp"
#include "paired_timing.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "bench-heads-token";
constexpr int kSenders = 4;

// A fresh `get_settings` on a new connection in one write: its latency in milliseconds, or -1 when
// it got no 200.
double fresh_settings(int port) {
  const std::string request = fmt::format(
      "POST /ipc/get_settings HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{{}}",
      port, kToken);
  const auto start = Clock::now();
  int fd = bench_socket::connect_to(port);
  if (fd < 0) return -1;
  bench_socket::send_all(fd, request);
  const std::string reply = bench_socket::read_until_closed(fd);
  ::close(fd);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return reply.starts_with("HTTP/1.1 200 ") ? ms : -1;
}

// `kSenders` clients, each sending `head` in one write on a new connection, reading the answer
// until the server closes, and again, until stopped; the status lines they got, counted.
class HeadSenders {
 public:
  HeadSenders(int port, std::string head) : head_(std::move(head)) {
    for (int i = 0; i < kSenders; ++i) threads_.emplace_back([this, port] { run(port); });
  }
  ~HeadSenders() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::string answers() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [status, count] : answers_) text += fmt::format("{}{} × {}", text.empty() ? "" : ", ", status, count);
    return text.empty() ? "none" : text;
  }

 private:
  void run(int port) {
    while (!stop_) {
      int fd = bench_socket::connect_to(port);
      if (fd < 0) continue;
      bench_socket::send_all(fd, head_);
      ::shutdown(fd, SHUT_WR);
      const std::string reply = bench_socket::read_until_closed(fd);
      ::close(fd);
      const std::string status = reply.size() >= 12 ? reply.substr(9, 3) : "no answer";
      std::lock_guard lock(mutex_);
      ++answers_[status];
    }
  }
  std::string head_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, long> answers_;
};

struct Latencies {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t count = 0;
  int failed = 0;
};

Latencies measure(int port, int seconds) {
  std::vector<double> ms;
  int failed = 0;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    double one = fresh_settings(port);
    if (one < 0) ++failed;
    else ms.push_back(one);
    std::this_thread::sleep_for(20ms);
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return Latencies{at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back(), ms.size(), failed};
}

void print(const char* name, const Latencies& l, const Latencies& alone, const std::string& answers) {
  std::printf("%-52s %5zu get_settings  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  (p99 %.1f× alone)  failed: %d  heads: %s\n",
              name, l.count, l.p50, l.p99, l.max, alone.p99 > 0 ? l.p99 / alone.p99 : 0.0, l.failed, answers.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  auto home = bench_timing::make_temp_dir("bridge-heads");
  fs::create_directories(home / "cloud");
  {
    bench_cloud::Cloud cloud(bench_cloud::cloud_binary(), home / "cloud");
    bench_cloud::ServedCore core(home, cloud.url(), kToken);
    const int port = core.port();
    bench_cloud::sign_in_new_admin(cloud, port, kToken);
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
    auto head = [&](bool with_token, std::size_t ranges, std::size_t pad) {
      std::string h = "GET / HTTP/1.1\r\n" + host;
      if (with_token) h += fmt::format("Authorization: Bearer {}\r\n", kToken);
      h.reserve(h.size() + ranges * 10 + pad + 16);
      for (std::size_t i = 0; i < ranges; ++i) h += "Range: x\r\n";
      if (pad) h += "X-Pad: " + std::string(pad, 'a') + "\r\n";
      return h + "\r\n";
    };
    std::printf("a fresh get_settings every 20 ms while %d clients send one-burst heads, %d s a round\n", kSenders, seconds);
    const Latencies alone = measure(port, seconds);
    print("alone", alone, alone, "-");
    struct Round {
      const char* name;
      std::string head;
    };
    const Round rounds[] = {
        {"80 KB heads without the token", head(false, 0, 80'000)},
        {"878 KiB heads of 100,000 Range lines, no token", head(false, 100'000, 0)},
        {"878 KiB heads of 100,000 Range lines, the token", head(true, 100'000, 0)},
    };
    for (const auto& r : rounds) {
      HeadSenders senders(port, r.head);
      const Latencies l = measure(port, seconds);
      senders.stop();
      print(r.name, l, alone, senders.answers());
    }
    print("alone, after", measure(port, seconds), alone, "-");
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
