// A burst of work on one matchmaker's device and how soon it reaches her administrator: an
// agency's three devices (ServedTeam of the test support: the administrator and two matchmakers,
// each a `corvalen --serve` process against one local corvalen-cloud, polling as the page leaves
// it), and W writes paced evenly over S seconds on the first matchmaker's device, each a new client
// (add_member, whose event goes up to the administrator), sent by four writers on connections of
// their own. Prints the writes' latency (p50, p99, max) and failures, the queue's length at its
// peak and at the last answer, the seconds from the last answer until her queue is empty and until
// the administrator holds the last client and every client, and beside them the drain's rate: the
// events it uploaded per second over the burst, and its own rate on a backlog (a third as many
// writes again, unpaced, while the relay holds the first of their uploads; then the queue's length
// at the release over the seconds until it is empty).
// Targets (3,000 writes in a minute): the queue empty within 60 s of the last answer, the
// administrator holding every change within 90 s. The queue, the upload ledger and the
// administrator's clients are read from the account databases every 100 ms. Asserts nothing.
// Run: bench_burst_drain [writes] [seconds] (default 3000, 60).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "domain/pool.hpp"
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

constexpr int kWriters = 4;
constexpr auto kSample = std::chrono::milliseconds(100);
// How long after the last answer the benchmark waits for the queue and the administrator.
constexpr auto kWaitLimit = std::chrono::seconds(600);

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string client_name(int n) { return fmt::format("突发客户{}", n); }

json client_form(std::int64_t owner, int n) {
  return {{"matchmakerId", owner},
          {"name", client_name(n)},
          {"gender", n % 2 ? "female" : "male"},
          {"birthDate", fmt::format("199{}-03-1{}", n % 10, n % 10)},
          {"phone", fmt::format("1371{:07}", n)},
          {"matchmakerNote", ""}};
}

corvalen::db::Connection open_db(ServedTeam& team, ServedTeam::Who who) {
  auto conn = corvalen::db::Connection::open(corvalen::user_db_path(team.device(who).data_dir(), team.id(who)));
  if (!conn) {
    fmt::print(stderr, "cannot open the account database of {}: {}\n", ServedTeam::label(who), conn.error());
    std::exit(1);
  }
  conn->set_busy_timeout_ms(5000);
  return std::move(*conn);
}

std::int64_t count(corvalen::db::Connection& conn, const std::string& sql) {
  auto n = conn.query_int(sql);
  return n && *n ? **n : -1;
}

// The writes `first`..`first + n - 1` on her device by kWriters writers, write i due at `pace` × i
// from the start (all at once for a zero pace); their latencies and failures, and the last answer.
struct Burst {
  std::vector<double> latencies_ms;
  int failures = 0;
  Clock::time_point start;
  Clock::time_point last_answer;
};

Burst write_burst(ServedTeam& team, int first, int n, std::chrono::duration<double> pace,
                  const std::function<void()>& meanwhile) {
  Burst out;
  out.start = Clock::now();
  out.last_answer = out.start;
  std::mutex mutex;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::vector<double> own;
      int failed = 0;
      Clock::time_point own_last = out.start;
      for (int i = w; i < n; i += kWriters) {
        std::this_thread::sleep_until(out.start + std::chrono::duration_cast<Clock::duration>(pace * i));
        const auto t0 = Clock::now();
        auto reply = team.device(kFirst).post("add_member", json{{"data", client_form(team.id(kFirst), first + i)}}.dump());
        own_last = Clock::now();
        own.push_back(std::chrono::duration<double, std::milli>(own_last - t0).count());
        if (reply.status != 200) ++failed;
        ++done;
      }
      std::lock_guard lock(mutex);
      out.latencies_ms.insert(out.latencies_ms.end(), own.begin(), own.end());
      out.failures += failed;
      out.last_answer = std::max(out.last_answer, own_last);
    });
  }
  while (done.load() < n) {
    std::this_thread::sleep_for(kSample);
    meanwhile();
  }
  for (auto& t : writers) t.join();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int writes = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  ServedTeam team;
  stop_on_failure("bringing up the team");
  if (!team.settle(std::chrono::seconds(120))) fmt::print(stderr, "the team did not settle before the burst\n");

  corvalen::db::Connection hers = open_db(team, kFirst);
  corvalen::db::Connection admins = open_db(team, kAdmin);
  const std::int64_t her_id = team.id(kFirst);
  const std::string queue_sql = fmt::format("SELECT COUNT(*) FROM sync_deferred_events WHERE sender_id = {}", her_id);
  const std::string uploaded_sql = "SELECT COUNT(*) FROM sync_uploaded_events";
  const std::string held_sql = fmt::format(
      "SELECT COUNT(*) FROM members WHERE matchmaker_id = {} AND name LIKE '突发客户%'", her_id);
  const std::string last_sql = fmt::format("SELECT COUNT(*) FROM members WHERE matchmaker_id = {} AND name = '{}'",
                                           her_id, client_name(writes - 1));
  const std::int64_t uploaded_before = count(hers, uploaded_sql);

  fmt::print("{} writes over {} s on {}'s device ({} writers)\n", writes, seconds, ServedTeam::label(kFirst), kWriters);
  std::int64_t peak = 0;
  const Burst burst = write_burst(team, 0, writes, std::chrono::duration<double>(seconds) / std::max(writes, 1),
                                  [&] { peak = std::max(peak, count(hers, queue_sql)); });
  const auto start = burst.start;
  const auto last_answer = burst.last_answer;
  const std::int64_t at_last_answer = count(hers, queue_sql);
  const std::int64_t uploaded_at_last_answer = count(hers, uploaded_sql);

  std::optional<Clock::time_point> queue_empty, admin_last, admin_every;
  std::int64_t queued = at_last_answer;
  std::int64_t held = 0;
  while ((!queue_empty || !admin_last || !admin_every) && Clock::now() - last_answer < kWaitLimit) {
    const auto now = Clock::now();
    queued = count(hers, queue_sql);
    peak = std::max(peak, queued);
    if (!queue_empty && queued == 0) queue_empty = now;
    if (!admin_last && count(admins, last_sql) > 0) admin_last = now;
    held = count(admins, held_sql);
    if (!admin_every && held >= writes) admin_every = now;
    std::this_thread::sleep_for(kSample);
  }
  const std::int64_t uploaded = count(hers, uploaded_sql) - uploaded_before;

  fmt::print("writes: {} in {:.1f} s, {} failed | latency p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms\n",
             burst.latencies_ms.size(), seconds_between(start, last_answer), burst.failures,
             percentile(burst.latencies_ms, 0.5), percentile(burst.latencies_ms, 0.99),
             percentile(burst.latencies_ms, 1.0));
  fmt::print("queue: peak {}, {} at the last answer\n", peak, at_last_answer);
  if (queue_empty)
    fmt::print("her queue empty {:.1f} s after the last answer (target 60 s)\n", seconds_between(last_answer, *queue_empty));
  else
    fmt::print("her queue still holds {} after {} s\n", queued, kWaitLimit.count());
  if (admin_last)
    fmt::print("the administrator holds the last client {:.1f} s after the last answer\n",
               seconds_between(last_answer, *admin_last));
  if (admin_every)
    fmt::print("the administrator holds every client {:.1f} s after the last answer (target 90 s)\n",
               seconds_between(last_answer, *admin_every));
  else
    fmt::print("the administrator holds {} of {} clients after {} s\n", held, writes, kWaitLimit.count());
  if (queue_empty) {
    const double burst = seconds_between(start, *queue_empty);
    fmt::print("drain: {} events uploaded, {:.1f} a second from the first write until the queue was empty", uploaded,
               static_cast<double>(uploaded) / burst);
    const double backlog = seconds_between(last_answer, *queue_empty);
    const std::int64_t after = count(hers, uploaded_sql) - uploaded_at_last_answer;
    if (backlog > 0 && after > 0)
      fmt::print(", {:.1f} a second over the {} left at the last answer", static_cast<double>(after) / backlog,
                 at_last_answer);
    fmt::print("\n");
  }

  // The drain's own rate: a backlog that queued while the relay held its first upload.
  const int backlog = std::max(writes / 3, 1);
  team.proxy().hold("POST", "/api/sync/events", 1);
  const Burst behind = write_burst(team, writes, backlog, std::chrono::duration<double>(0), [] {});
  const std::int64_t waiting = count(hers, queue_sql);
  team.proxy().release_held();
  const auto released = Clock::now();
  std::optional<Clock::time_point> emptied;
  while (!emptied && Clock::now() - released < kWaitLimit) {
    if (count(hers, queue_sql) == 0) emptied = Clock::now();
    std::this_thread::sleep_for(kSample);
  }
  if (emptied)
    fmt::print("drain's own rate: {} queued behind a held upload ({} writes in {:.1f} s, {} failed), empty {:.1f} s "
               "after the release: {:.1f} a second\n",
               waiting, backlog, seconds_between(behind.start, behind.last_answer), behind.failures,
               seconds_between(released, *emptied), static_cast<double>(waiting) / seconds_between(released, *emptied));
  else
    fmt::print("drain's own rate: {} queued behind a held upload, {} still after {} s\n", waiting,
               count(hers, queue_sql), kWaitLimit.count());
  return 0;
}
