// How soon a busy matchmaker's burst reaches her colleague, against the polling period: an
// agency's three devices (ServedTeam of the test support, each a `corvalen --serve` process against
// one local corvalen-cloud, polling as the page leaves it, every 30 s), and W writes over S seconds
// through the bridge on the first matchmaker's device by four writers on clients of their own
// (edits, status changes, service records and new clients in turn; tests/support/agency_burst),
// each write's event going up to the administrator. With "two" the second matchmaker makes a
// burst of the same size at the same time; with "slow" every upload of the first one's takes
// 100 ms more, as with a cloud far away.
// Prints, measured from the burst's last answer: when her queue was empty (and the second one's),
// when the administrator held every write (each client's last edit and status, every record and
// new client once), beside the polling period and as a ratio of it; the administrator's own apply
// work (the bare work the wait is set against): the samples over which what she held grew, the
// rest of the wait being her device waiting for its tick; the writes' latency; and the threads and resident memory of the two devices before
// the burst and once everything had arrived, with the load average at the start and at the end.
// The queues and the administrator's holdings are read from the account databases every 100 ms.
// Asserts nothing.
// Run: bench_burst_arrival [writes] [seconds] [one|two|slow] (default 2000, 60, one).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "paired_timing.hpp"
#include "support/agency_burst.hpp"
#include "support/served_team.hpp"
#include "sync/commands/polling.hpp"
#include "team_failures.hpp"

namespace {

using bench_team::stop_on_failure;
using bench_timing::percentile;
using corvalen::test::BurstOutcome;
using corvalen::test::ServedTeam;
using Clock = std::chrono::steady_clock;
using enum ServedTeam::Who;

constexpr auto kSample = std::chrono::milliseconds(100);
constexpr auto kWaitLimit = std::chrono::seconds(600);
constexpr int kWriters = 4;
constexpr int kClients = 16;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

long resident_kib(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::string footprint(ServedTeam& team, ServedTeam::Who who) {
  auto& p = team.device(who).process();
  return fmt::format("{} threads, {} MiB", p.threads(), resident_kib(p.pid()) / 1024);
}

std::int64_t queued(ServedTeam& team, ServedTeam::Who who) {
  return corvalen::test::count_on(team, who,
                                  fmt::format("SELECT COUNT(*) FROM sync_deferred_events WHERE sender_id = {}", team.id(who)));
}

}  // namespace

int main(int argc, char** argv) {
  const int writes = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const std::string variant = argc > 3 ? argv[3] : "one";
  const bool two = variant == "two";
  const auto period = std::chrono::duration<double>(corvalen::sync::kPollingPeriod).count();
  fmt::print("load average at the start: {}\n", load_average());

  ServedTeam team;
  stop_on_failure("bringing up the team");
  const auto hers = corvalen::test::burst_clients(team, kFirst, kClients, "甲");
  const auto his = two ? corvalen::test::burst_clients(team, kSecond, kClients, "乙") : decltype(hers){};
  stop_on_failure("adding the clients of the burst");
  const std::string her_before = footprint(team, kFirst);
  const std::string admin_before = footprint(team, kAdmin);
  if (variant == "slow") team.proxy().delay("POST", "/api/sync/events", std::chrono::milliseconds(100), 2 * writes);

  fmt::print("{} writes over {} s on {}'s device ({} writers, {} clients){}\n", writes, seconds,
             ServedTeam::label(kFirst), kWriters, kClients,
             two ? ", as many on the second matchmaker's at the same time" : variant == "slow" ? ", her uploads slow" : "");
  // Write n of a burst is due `seconds` × n / `writes` after the burst's start.
  auto paced = [&](Clock::time_point start) {
    return [start, step = std::chrono::duration<double>(seconds) / std::max(writes, 1)](int place) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(step * place));
    };
  };
  const auto start = Clock::now();
  BurstOutcome other;
  std::thread second;
  if (two)
    second = std::thread([&] {
      other = corvalen::test::write_burst(team, kSecond, his, "乙", 0, writes, kWriters, paced(start));
    });
  std::int64_t peak = 0;
  auto sampled = start;
  const BurstOutcome burst =
      corvalen::test::write_burst(team, kFirst, hers, "甲", 0, writes, kWriters, paced(start), [&](int) {
        if (Clock::now() - sampled < kSample) return;
        sampled = Clock::now();
        peak = std::max(peak, queued(team, kFirst));
      });
  if (second.joinable()) second.join();
  const auto last_answer = two ? std::max(burst.last_answer, other.last_answer) : burst.last_answer;
  const std::int64_t want = corvalen::test::expected_writes(burst) + (two ? corvalen::test::expected_writes(other) : 0);

  std::optional<Clock::time_point> her_empty, his_empty, every;
  std::int64_t held_at_end = -1;
  std::int64_t held = 0;
  // The time over which what the administrator held grew, sample by sample.
  double applying = 0;
  sampled = Clock::now();
  std::int64_t previous = std::numeric_limits<std::int64_t>::max();
  while ((!her_empty || (two && !his_empty) || !every) && Clock::now() - last_answer < kWaitLimit) {
    const auto now = Clock::now();
    const std::int64_t mine = queued(team, kFirst);
    peak = std::max(peak, mine);
    if (!her_empty && mine == 0) her_empty = now;
    if (two && !his_empty && queued(team, kSecond) == 0) his_empty = now;
    held = corvalen::test::writes_held(team, kAdmin, burst) +
           (two ? corvalen::test::writes_held(team, kAdmin, other) : 0);
    if (held_at_end < 0) previous = held_at_end = held;
    if (held > previous) applying += seconds_between(sampled, now);
    previous = std::max(previous, held);
    sampled = now;
    if (!every && held >= want) every = now;
    std::this_thread::sleep_for(kSample);
  }

  const std::size_t refused = burst.refusals.size() + other.refusals.size();
  std::vector<double> latencies = burst.latencies_ms;
  latencies.insert(latencies.end(), other.latencies_ms.begin(), other.latencies_ms.end());
  fmt::print("writes: {} answered in {:.1f} s, {} refused | latency p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms\n",
             burst.answered + other.answered, seconds_between(burst.start, last_answer), refused,
             percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0));
  fmt::print("her queue: peak {}, ", peak);
  if (her_empty)
    fmt::print("empty {:.1f} s after the last answer\n", seconds_between(last_answer, *her_empty));
  else
    fmt::print("not empty after {} s\n", kWaitLimit.count());
  if (two && his_empty) fmt::print("the second matchmaker's queue empty {:.1f} s after the last answer\n",
                                   seconds_between(last_answer, *his_empty));
  fmt::print("the administrator held {} of the {} writes at the last answer\n", held_at_end, want);
  if (every) {
    const double arrival = seconds_between(last_answer, *every);
    fmt::print("every write on the administrator's device {:.1f} s after the last answer; polling period {:.0f} s "
               "({:.2f} of a period)\n",
               arrival, period, arrival / period);
    fmt::print("her apply work: {:.1f} s of the wait ({:.2f} of it); waiting for her tick: {:.1f} s, within the "
               "period: {}\n",
               applying, applying / std::max(arrival, 1e-9), arrival - applying,
               arrival - applying <= period ? "yes" : "no");
  } else {
    fmt::print("the administrator holds {} of {} writes after {} s\n", held, want, kWaitLimit.count());
  }
  if (refused > 0)
    fmt::print("first refusal: {}\n", burst.refusals.empty() ? other.refusals.front() : burst.refusals.front());
  fmt::print("her device: {} before, {} after | the administrator's: {} before, {} after\n", her_before,
             footprint(team, kFirst), admin_before, footprint(team, kAdmin));
  fmt::print("load average at the end: {}\n", load_average());
  return 0;
}
