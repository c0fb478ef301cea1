// Memory and latency of `corvalen --serve` under many clients at once: a logged-in administrator's
// core (against a local corvalen-cloud) taking, from each of N clients on kept-alive connections,
// reads (the member list page, the settings, the member count, the dashboard) and writes (a new
// member with a profile text, a setting, an error report) for S seconds. The core's resident memory
// is sampled every 20 ms through the load; after it the clients close, and the core is sampled
// again once it has been idle for two seconds. Prints the peak and final resident memory and the
// latency percentiles of each kind of request; the target is a resident size under 300 MB through
// and after the load. Asserts nothing. Run: bench_serve_load [seconds] [clients] [page size]
// (default 60, 50, 100; the member list's page of 2 KB profiles is the largest reply).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cloud_process.hpp"
#include "paired_timing.hpp"

namespace fs = std::filesystem;
using bench_timing::die;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kToken = "bench-load-token";

using Core = bench_cloud::ServedCore;

struct Call {
  const char* kind;
  std::string command;
  std::string body;
};

json call(httplib::Client& client, const std::string& command, const json& args) {
  auto r = client.Post("/ipc/" + command, {{"Authorization", std::string("Bearer ") + kToken}}, args.dump(),
                       "application/json");
  if (!r || r->status != 200) die(fmt::format("{}: {}", command, r ? r->body : httplib::to_string(r.error())));
  return json::parse(r->body);
}

double percentile(std::vector<double>& ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  const int page_size = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100;
  auto home = bench_timing::make_temp_dir("serve-load");
  fs::create_directories(home / "cloud");
  bench_cloud::Cloud cloud(bench_cloud::cloud_binary(), home / "cloud");
  auto tenant = json::parse(cloud.cli("tenant create --admin 王管理"));
  const std::string token = tenant["admin"]["token"];
  const std::int64_t me = tenant["admin"]["matcherDbId"];

  Core core(home, cloud.url(), kToken);
  {
    httplib::Client setup("127.0.0.1", core.port());
    setup.set_read_timeout(60, 0);
    call(setup, "set_auth_token", {{"token", token}, {"matcherDbId", me}});
    call(setup, "init_user_db", {{"userId", me}});
  }
  const double idle_before = core.resident_mb();
  const std::string profile(2000, 'x');
  const std::vector<Call> mix = {
      {"read", "get_members", json{{"matchmakerId", me}, {"page", 1}, {"pageSize", page_size}}.dump()},
      {"read", "get_settings", "{}"},
      {"read", "get_member_count", "{}"},
      {"read", "get_dashboard_stats", "{}"},
      {"read", "get_members", json{{"matchmakerId", me}, {"page", 2}, {"pageSize", page_size}}.dump()},
      {"write", "add_member", ""},
      {"write", "save_settings", ""},
      {"write", "log_client_error", json{{"payload", {{"errorType", "bench"}, {"message", profile}}}}.dump()},
  };

  std::atomic<bool> stop{false};
  std::atomic<double> peak{idle_before};
  std::atomic<int> peak_threads{0};
  std::thread sampler([&] {
    while (!stop) {
      double now = core.resident_mb();
      if (now > peak) peak = now;
      peak_threads = std::max(peak_threads.load(), core.threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::mutex mutex;
  std::vector<double> reads, writes;
  std::vector<std::thread> workers;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", core.port());
      client.set_keep_alive(true);
      client.set_read_timeout(60, 0);
      std::vector<double> my_reads, my_writes;
      for (std::size_t i = static_cast<std::size_t>(c); Clock::now() < end; ++i) {
        const Call& step = mix[i % mix.size()];
        std::string body = step.body;
        if (step.command == "add_member")
          body = json{{"data", {{"matchmakerId", me}, {"name", fmt::format("客户{}-{}", c, i)}, {"gender", "female"},
                                {"selfIntro", profile}}}}
                     .dump();
        else if (step.command == "save_settings")
          body = json{{"settings", {{fmt::format("bench_{}", c), fmt::format("{}-{}", profile, i)}}}}.dump();
        auto started = Clock::now();
        auto r = client.Post("/ipc/" + step.command, {{"Authorization", std::string("Bearer ") + kToken}}, body,
                             "application/json");
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (!r || r->status != 200)
          die(fmt::format("{}: {}", step.command, r ? r->body.substr(0, 300) : httplib::to_string(r.error())));
        (step.kind[0] == 'r' ? my_reads : my_writes).push_back(ms);
      }
      std::lock_guard lock(mutex);
      reads.insert(reads.end(), my_reads.begin(), my_reads.end());
      writes.insert(writes.end(), my_writes.begin(), my_writes.end());
    });
  }
  for (auto& w : workers) w.join();
  const double at_end = core.resident_mb();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  sampler.join();
  const double final_mb = core.resident_mb();

  std::vector<double> all = reads;
  all.insert(all.end(), writes.begin(), writes.end());
  fmt::print("{} clients for {} s: {} requests ({:.0f}/s), {} reads, {} writes\n", clients, seconds, all.size(),
             static_cast<double>(all.size()) / seconds, reads.size(), writes.size());
  fmt::print("latency ms   p50 {:8.2f}  p99 {:8.2f}  max {:8.2f}  (reads p99 {:.2f}, writes p99 {:.2f})\n",
             percentile(all, 0.50), percentile(all, 0.99), percentile(all, 1.0), percentile(reads, 0.99),
             percentile(writes, 0.99));
  fmt::print("resident MB  idle before {:7.1f}  peak {:7.1f}  at the end {:7.1f}  final (2 s idle) {:7.1f}  "
             "(target under 300; peak threads {})\n",
             idle_before, peak.load(), at_end, final_mb, peak_threads.load());
  std::fflush(stdout);
  fs::remove_all(home);
  return 0;
}
