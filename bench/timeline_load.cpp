// Timeline writes under load: an agency's three devices (ServedTeam of the test support: each a
// `corvalen --serve` process against one local corvalen-cloud), and N clients at the
// administrator's device for S seconds, each in a loop of four requests: a write, the client's
// timeline, the settings and a page of the member list. Two mixes one after the other, with the
// devices settled between them: the write a new member ("add_member" mix, whose events go to the
// two matchmakers), then the write a timeline entry on one of twenty clients of the two
// matchmakers ("timeline" mix, whose entries go to them as well). For each mix it prints the
// administrator's process's thread count (before, mean and peak through the load, from
// /proc/<pid>/status every 100 ms), the requests per second, and the latency of `get_settings`
// (p50, p95, p99, max); after the timeline mix, how many entries were unpublished when the load
// ended and the time until none is (read from the account database every 50 ms). The bridge
// answers requests that have arrived on a pool that grows to the number answered at once and keeps
// an idle thread for a minute, so the usual count under N clients is the idle one plus about N
// (each client has one request at a time). Targets: the thread count of the
// timeline mix at that usual count, its reads within twice those of the add_member mix, the
// backlog gone within seconds. Asserts nothing.
// Run: bench_timeline_load [seconds] [clients] (default 20, 50).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "support/served_team.hpp"
#include "paired_timing.hpp"
#include "team_failures.hpp"

namespace {

using bench_team::stop_on_failure;
using bench_timing::percentile;
using corvalen::test::ServedTeam;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using enum ServedTeam::Who;

constexpr int kClientsPerMatchmaker = 10;

int thread_count(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

json client_form(int n) {
  return {{"name", fmt::format("负载客户{}", n)},
          {"gender", n % 2 ? "female" : "male"},
          {"birthDate", fmt::format("199{}-05-1{}", n % 10, n % 10)},
          {"height", 160 + n % 30},
          {"phone", fmt::format("1380{:07}", n)},
          {"wechat", fmt::format("wx_load_{}", n)},
          {"matchmakerNote", ""}};
}

enum class Mix { AddMember, Timeline };

struct MixResult {
  int threads_before = 0;
  double threads_mean = 0;
  int threads_peak = 0;
  double requests_per_second = 0;
  std::vector<double> settings_ms;
  std::size_t failures = 0;
};

MixResult run_mix(ServedTeam& team, Mix mix, const std::vector<std::int64_t>& clients, int seconds, int workers) {
  auto& admin = team.device(kAdmin);
  const int pid = admin.process().pid();
  MixResult out;
  out.threads_before = thread_count(pid);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> requests{0};
  std::atomic<std::size_t> failures{0};
  std::mutex mutex;
  std::atomic<int> next_member{100000 + (mix == Mix::Timeline ? 50000 : 0)};

  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w) * 7919u + 1u);
      std::vector<double> own_settings;
      auto call = [&](const std::string& command, const json& args) {
        auto reply = admin.post(command, args.dump());
        ++requests;
        if (reply.status != 200) ++failures;
      };
      for (int round = 0; !stop.load(); ++round) {
        const std::int64_t client = clients[rng() % clients.size()];
        if (mix == Mix::Timeline) {
          call("add_activity_log", {{"entityType", "member"},
                                    {"entityId", client},
                                    {"actionType", "添加记录"},
                                    {"content", fmt::format("load {} {}", w, round)}});
        } else {
          json form = client_form(next_member++);
          form["matchmakerId"] = team.id(round % 2 ? kFirst : kSecond);
          call("add_member", {{"data", form}});
        }
        call("get_entity_timeline", {{"entityType", "member"}, {"entityId", client}, {"limit", 20}});
        const auto t0 = Clock::now();
        call("get_settings", json::object());
        own_settings.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        call("get_members", {{"filter", json::object()}, {"page", 1}, {"pageSize", 20}, {"matchmakerId", team.id(kAdmin)}});
      }
      std::lock_guard lock(mutex);
      out.settings_ms.insert(out.settings_ms.end(), own_settings.begin(), own_settings.end());
    });
  }
  const auto start = Clock::now();
  long samples = 0;
  long sum = 0;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    const int n = thread_count(pid);
    sum += n;
    ++samples;
    out.threads_peak = std::max(out.threads_peak, n);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  out.threads_mean = samples ? static_cast<double>(sum) / static_cast<double>(samples) : 0;
  out.requests_per_second = static_cast<double>(requests.load()) / elapsed;
  out.failures = failures.load();
  return out;
}

void print_mix(const char* name, const MixResult& r) {
  fmt::print("{:<11} threads before {:>4}, mean {:>6.1f}, peak {:>4} | {:>7.1f} req/s, {} failed | get_settings "
             "p50 {:>7.1f} ms, p95 {:>7.1f} ms, p99 {:>7.1f} ms, max {:>7.1f} ms ({} reads)\n",
             name, r.threads_before, r.threads_mean, r.threads_peak, r.requests_per_second, r.failures,
             percentile(r.settings_ms, 0.50), percentile(r.settings_ms, 0.95), percentile(r.settings_ms, 0.99),
             percentile(r.settings_ms, 1.0), r.settings_ms.size());
}

// The administrator's timeline entries of clients that wait to be published.
long unpublished(corvalen::db::Connection& conn) {
  auto n = conn.query_int(
      "SELECT count(*) FROM activity_logs WHERE entity_type = 'member' AND sync_published_at IS NULL");
  return n && *n ? static_cast<long>(**n) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int workers = argc > 2 ? std::atoi(argv[2]) : 50;
  ServedTeam team;
  stop_on_failure("bringing up the team");

  std::vector<std::string> uids;
  for (int i = 0; i < 2 * kClientsPerMatchmaker; ++i)
    uids.push_back(team.add_client(kAdmin, i % 2 ? kFirst : kSecond, client_form(i)));
  stop_on_failure("adding the clients");
  std::vector<std::int64_t> clients;
  for (const auto& uid : uids) clients.push_back(team.member_id(kAdmin, uid));
  if (!team.settle(std::chrono::seconds(120))) fmt::print(stderr, "the team did not settle before the load\n");

  auto db_path = team.device(kAdmin).ipc("get_db_path", {{"matchmakerId", team.id(kAdmin)}});
  stop_on_failure("finding the database");
  auto conn = corvalen::db::Connection::open(db_path.get<std::string>());
  if (!conn) {
    fmt::print(stderr, "cannot open the administrator's database: {}\n", conn.error());
    return 1;
  }

  fmt::print("{} clients for {} s per mix at the administrator's device\n", workers, seconds);
  const MixResult members = run_mix(team, Mix::AddMember, clients, seconds, workers);
  print_mix("add_member", members);
  if (!team.settle(std::chrono::seconds(300))) fmt::print(stderr, "the team did not settle after the add_member mix\n");

  const MixResult timeline = run_mix(team, Mix::Timeline, clients, seconds, workers);
  const auto load_end = Clock::now();
  const long left = unpublished(*conn);
  print_mix("timeline", timeline);
  long now = left;
  while (now != 0 && Clock::now() - load_end < std::chrono::seconds(600)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = unpublished(*conn);
  }
  const double drained = std::chrono::duration<double>(Clock::now() - load_end).count();
  if (now == 0)
    fmt::print("backlog: {} entries unpublished at the end of the load, none after {:.2f} s\n", left, drained);
  else
    fmt::print("backlog: {} entries unpublished at the end of the load, {} still after {:.0f} s\n", left, now, drained);
  fmt::print("threads after the backlog: {}\n", thread_count(team.device(kAdmin).process().pid()));
  const double p50_ratio = percentile(timeline.settings_ms, 0.5) / std::max(1e-9, percentile(members.settings_ms, 0.5));
  const double p95_ratio =
      percentile(timeline.settings_ms, 0.95) / std::max(1e-9, percentile(members.settings_ms, 0.95));
  fmt::print("get_settings timeline / add_member: p50 {:.2f}x, p95 {:.2f}x\n", p50_ratio, p95_ratio);
  return 0;
}
