// A matchmaker's device under concurrent status changes and service records: an agency of an
// administrator and one matchmaker on a local corvalen-cloud, each on a `corvalen --serve` of its
// own, signed in as the page does (the matchmaker's account database with its administrator as
// parent, so that each change queues an event for her; device, salt, sync keys, polling). The
// matchmaker's device holds 60 clients. For each count of writers, each a thread on a kept-alive
// connection of its own, the writers share a number of operations: on clients of their own, in
// turns, update_member_status (暂停 and 服务中 alternately) and add_service_record (a 赠送 record);
// with --members also update_member (the edit page's save of one edited field beside the values
// its form was loaded with) and add_member (a new client with a phone of its own), the four in turns.
// Beside them one reader asks get_settings every 10 ms on its connection; the same reader is
// timed alone before the load and again once the sync is quiet after it (600 reads each: a p99
// of the 200 reads before the load alone, as this benchmark measured it first, is their second
// worst, which one busy moment of the machine moves). Prints per writer count the writes'
// p50/p99/max beside the figures of the tree before the writers' turns were reworked, of the
// tree before writes queued on the account's writer and of the tree before the pool's
// connections waited for SQLite's write lock in the pool (all measured on this machine), their failures (a reply
// other than 200 with the command's value, e.g. "pool timed out while waiting for an open
// connection"), the reader's p50/p99 alone and under the load with the ratio and its target
// (within 3× alone beside up to 30 writers, within 5× beside more), against both the 1,200 reads
// alone and the first 200 of them (the old way), the matchmaker's process's
// thread count (/proc/<pid>/status, its tasks) before the load,
// at its peak (sampled every 10 ms) and 2 s after it, and what its sync status shows waiting to be
// sent 2 s after the load and how long until nothing is (each writer count starts on a device with
// nothing left to send). Asserts nothing.
// Run: bench_staff_writes_serve [--members] [operations per writer count] [writer counts...]
// (default 1200, 8 30 200).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cloud_process.hpp"
#include "paired_timing.hpp"

namespace fs = std::filesystem;
using bench_timing::die;
using bench_timing::percentile;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kToken = "bench-staff-writes-token";
constexpr int kMembers = 60;
// The reader's target beside a number of writers: within 3× alone beside up to 30, within 5× beside more.
double reader_target(int writers) { return writers <= 30 ? 3.0 : 5.0; }

// The writes' p50/p99 (ms) on the tree before the writers' turns were reworked (d4dda6e), medians of
// three runs of this benchmark on this machine with 1200 operations per writer count.
struct Before {
  int writers;
  double status_p50, status_p99, record_p50, record_p99;
  int threads_peak = 0;
};
constexpr Before kBefore[] = {
    {8, 46.11, 253.87, 45.12, 231.32},
    {30, 220.10, 1230.74, 226.37, 1320.63},
    {200, 1166.54, 2508.95, 1404.20, 2626.94},
};
// The same on the tree before writes queued on the account's writer (3f36561), when a waiting write
// lent its worker to a stand-in thread: medians of three runs on this machine, with the peak thread
// count.
constexpr Before kBeforeQueue[] = {
    {8, 37.46, 221.77, 38.79, 154.41, 58},
    {30, 224.20, 634.00, 233.06, 641.79, 105},
    {200, 1453.29, 2667.94, 1126.58, 2498.75, 455},
};
// The same on the tree before the pool's connections waited for SQLite's write lock in the pool
// (1ce26dd), when a connection that found it held slept in SQLite's steps: medians of three runs
// on this machine, without and with --members (there also update_member and add_member).
struct BeforeLocks {
  int writers;
  double status_p50, status_p99, record_p50, record_p99, update_p50, update_p99, add_p50, add_p99;
};
constexpr BeforeLocks kBeforeLocks[] = {
    {8, 27.77, 94.13, 27.84, 107.56, 0, 0, 0, 0},
    {30, 127.55, 282.57, 130.68, 287.72, 0, 0, 0, 0},
    {200, 620.23, 1207.29, 681.05, 1201.66, 0, 0, 0, 0},
};
constexpr BeforeLocks kBeforeLocksMembers[] = {
    {8, 24.07, 100.03, 26.52, 91.90, 35.39, 265.94, 34.27, 195.03},
    {30, 133.96, 260.28, 132.07, 266.10, 153.01, 396.16, 157.49, 472.77},
    {200, 291.19, 1391.72, 591.62, 1076.50, 1203.19, 1555.86, 1407.87, 1761.30},
};
constexpr auto kReaderPause = std::chrono::milliseconds(10);
// Reads alone before the load and again after it; the first kReadsAloneBefore of them are how
// this benchmark measured the reader alone at first.
constexpr int kReadsAlone = 600;
constexpr std::size_t kReadsAloneBefore = 200;
// A level whose writes stall ends here, whatever is left of its operations.
constexpr auto kLevelCeiling = std::chrono::seconds(120);

using Device = bench_cloud::ServedCore;

httplib::Client connect(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  // Past the pool's 30 s acquire time-out, so that such a wait comes back as the core's answer.
  client.set_read_timeout(90, 0);
  return client;
}

// The command's reply body, or what went wrong ("" status when none came).
struct Reply {
  int status = 0;
  std::string body;
};

Reply post(httplib::Client& client, const std::string& command, const json& args) {
  auto r = client.Post("/ipc/" + command, {{"Authorization", std::string("Bearer ") + kToken}}, args.dump(),
                       "application/json");
  if (!r) return {0, httplib::to_string(r.error())};
  return {r->status, std::move(r->body)};
}

json must(httplib::Client& client, const std::string& command, const json& args) {
  Reply r = post(client, command, args);
  if (r.status != 200) die(fmt::format("{}: {} {}", command, r.status, r.body.substr(0, 300)));
  return json::parse(r.body);
}

// The page's sequence after a login; `parent` for a matchmaker.
void bring_up(httplib::Client& client, const json& account, std::optional<std::int64_t> parent,
              const std::string& cloud_url) {
  const std::string token = account["token"];
  const std::int64_t id = account["matcherDbId"];
  must(client, "set_auth_token", {{"token", token}, {"matcherDbId", id}});
  json open = {{"userId", id}};
  if (parent) open["parentMatcherDbId"] = *parent;
  must(client, "init_user_db", open);
  must(client, "register_device", {{"apiBaseUrl", cloud_url}, {"authToken", token}, {"platform", "desktop"}});
  if (must(client, "fetch_cloud_salt", {{"apiBaseUrl", cloud_url}, {"authToken", token}}).value("available", false) !=
      true)
    die("no cloud salt for " + account["name"].get<std::string>());
  must(client, "init_sync_keys", {{"matchmakerId", id}});
}

// What the device's sync status shows waiting to leave: the deferred, held and failed events and
// the deliveries pending that it counts ("" when none).
std::string sync_waiting(httplib::Client& client, std::int64_t me) {
  Reply r = post(client, "get_sync_status", {{"matchmakerId", me}});
  const json status = json::parse(r.body, nullptr, false);
  if (r.status != 200 || !status.is_object()) return fmt::format("get_sync_status: {} {}", r.status, r.body.substr(0, 200));
  std::string waiting;
  for (const char* key : {"deferredEventsCount", "heldEventsCount", "failedEventsCount", "deliveryPendingTotal"})
    if (status.value(key, 0) != 0) waiting += fmt::format("{}{} {}", waiting.empty() ? "" : ", ", key, status[key].dump());
  for (const char* key : {"deferredReasons", "heldReasons"})
    for (const auto& group : status.value(key, json::array()))
      waiting += fmt::format(" ({} × {})", group.value("count", 0), group.value("reason", ""));
  return waiting;
}

// Seconds until the device's sync is quiet (asked every 100 ms), or -1 after `limit`, with what
// still waited then in `left`.
double seconds_until_quiet(httplib::Client& client, std::int64_t me, std::chrono::seconds limit, std::string& left) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    left = sync_waiting(client, me);
    if (left.empty()) return std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

// get_settings every kReaderPause on its own connection until `done` (or `count` reads); the
// latencies, and the reads that failed.
struct Reads {
  std::vector<double> ms;
  int failures = 0;
};

Reads read_settings(httplib::Client& client, const std::atomic<bool>& done, int count) {
  Reads out;
  while (!done && (count < 0 || static_cast<int>(out.ms.size()) < count)) {
    const auto t0 = Clock::now();
    Reply r = post(client, "get_settings", json::object());
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.status != 200 || !json::parse(r.body, nullptr, false).is_object()) ++out.failures;
    std::this_thread::sleep_for(kReaderPause);
  }
  return out;
}

// The writers' operations in turns: the two status writes, and with --members the two member writes.
enum class Op { Status, Record, Update, Add };
const char* op_name(Op op) {
  switch (op) {
    case Op::Status: return "update_member_status";
    case Op::Record: return "add_service_record";
    case Op::Update: return "update_member";
    case Op::Add: return "add_member";
  }
  return "";
}

// The writers' load: the clients, and with --members the edit form of each as loaded.
struct Load {
  std::vector<std::int64_t> members;
  std::vector<json> forms;  // empty without --members
};

// New clients' phones, unique over the run.
std::atomic<int> next_phone{0};

struct Level {
  std::vector<double> status_ms, record_ms, update_ms, add_ms;
  int failures = 0;
  int timeouts = 0;
  std::string first_failure;
  Reads alone, loaded;  // alone: the reads before the load, then those after it
  int threads_before = 0, threads_peak = 0, threads_after = 0;
  double seconds = 0;
  double sync_drained = -1;  // seconds after the load until the sync was quiet
  std::string sync_left;     // what still waited when it was not
  std::string sync_at_end;   // what waited 2 s after the load
};

constexpr auto kQuietLimit = std::chrono::seconds(300);

Level run_level(const Device& device, std::int64_t me, const Load& load, int writers, int operations) {
  Level out;
  const std::vector<std::int64_t>& members = load.members;
  const bool mixed = !load.forms.empty();
  {
    httplib::Client reader = connect(device.port());
    // The reader alone on a device with nothing left to send.
    std::string left;
    if (seconds_until_quiet(reader, me, kQuietLimit, left) < 0)
      fmt::print("  the sync was not quiet before the load: {}\n", left);
    std::atomic<bool> never{false};
    out.alone = read_settings(reader, never, kReadsAlone);
  }
  out.threads_before = device.threads();

  std::atomic<int> next{0};
  std::atomic<bool> writing_done{false};
  std::mutex mutex;
  const auto start = Clock::now();
  const auto ceiling = start + kLevelCeiling;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      httplib::Client client = connect(device.port());
      std::vector<std::int64_t> own;
      for (std::size_t i = static_cast<std::size_t>(w); i < members.size(); i += static_cast<std::size_t>(writers))
        own.push_back(members[i]);
      if (own.empty()) own.push_back(members[static_cast<std::size_t>(w) % members.size()]);
      std::vector<std::size_t> own_at;
      for (std::int64_t id : own)
        own_at.push_back(static_cast<std::size_t>(std::find(members.begin(), members.end(), id) - members.begin()));
      std::vector<int> changes(own.size(), 0);
      std::vector<double> status_ms, record_ms, update_ms, add_ms;
      int failures = 0, timeouts = 0;
      std::string first_failure;
      for (int k = 0; next.fetch_add(1) < operations && Clock::now() < ceiling; ++k) {
        const int kinds = mixed ? 4 : 2;
        const std::size_t at = static_cast<std::size_t>(k / kinds) % own.size();
        const Op op = static_cast<Op>(k % kinds);
        const auto t0 = Clock::now();
        Reply r;
        bool answered = false;
        switch (op) {
          case Op::Status:
            r = post(client, "update_member_status",
                     {{"id", own[at]}, {"status", changes[at]++ % 2 == 0 ? "暂停" : "服务中"}});
            answered = r.status == 200 && json::parse(r.body, nullptr, false).is_null();
            break;
          case Op::Record:
            r = post(client, "add_service_record", {{"clientId", own[at]},
                                                    {"recordType", "赠送"},
                                                    {"packageName", "体验套餐"},
                                                    {"recordDate", "2026-12-01"},
                                                    {"amount", nullptr},
                                                    {"expiryDate", nullptr},
                                                    {"notes", fmt::format("负载记录 {} {}", w, k)}});
            answered = r.status == 200 && json::parse(r.body, nullptr, false).is_number_integer();
            break;
          case Op::Update: {
            const json& loaded = load.forms[own_at[at]];
            json edited = loaded;
            edited["hobbies"] = fmt::format("负载爱好 {} {}", w, k);
            r = post(client, "update_member", {{"id", own[at]}, {"data", edited}, {"loadedData", loaded}});
            answered = r.status == 200 && json::parse(r.body, nullptr, false).is_object();
            break;
          }
          case Op::Add: {
            json data = {{"matchmakerId", me},
                         {"name", fmt::format("负载新客户{}-{}", w, k)},
                         {"gender", k % 8 < 4 ? "female" : "male"},
                         {"phone", fmt::format("135{:08}", next_phone.fetch_add(1))}};
            r = post(client, "add_member", {{"data", data}});
            answered = r.status == 200 && json::parse(r.body, nullptr, false).is_number_integer();
            break;
          }
        }
        std::vector<double>* times[] = {&status_ms, &record_ms, &update_ms, &add_ms};
        times[static_cast<int>(op)]->push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!answered) {
          ++failures;
          if (r.body.find("pool timed out") != std::string::npos) ++timeouts;
          if (first_failure.empty()) first_failure = fmt::format("{}: {} {}", op_name(op), r.status, r.body.substr(0, 200));
        }
      }
      std::lock_guard lock(mutex);
      out.status_ms.insert(out.status_ms.end(), status_ms.begin(), status_ms.end());
      out.record_ms.insert(out.record_ms.end(), record_ms.begin(), record_ms.end());
      out.update_ms.insert(out.update_ms.end(), update_ms.begin(), update_ms.end());
      out.add_ms.insert(out.add_ms.end(), add_ms.begin(), add_ms.end());
      out.failures += failures;
      out.timeouts += timeouts;
      if (out.first_failure.empty()) out.first_failure = first_failure;
    });
  }
  std::thread reader([&] {
    httplib::Client client = connect(device.port());
    out.loaded = read_settings(client, writing_done, -1);
  });
  std::atomic<bool> sampled{false};
  std::thread sampler([&] {
    while (!sampled) {
      out.threads_peak = std::max(out.threads_peak, device.threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (auto& t : threads) t.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writing_done = true;
  reader.join();
  sampled = true;
  sampler.join();
  const auto load_end = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  out.threads_after = device.threads();
  httplib::Client status = connect(device.port());
  out.sync_at_end = sync_waiting(status, me);
  if (seconds_until_quiet(status, me, kQuietLimit, out.sync_left) >= 0)
    out.sync_drained = std::chrono::duration<double>(Clock::now() - load_end).count();
  // The reader alone again, on a device with nothing left to send.
  std::atomic<bool> never{false};
  const Reads after = read_settings(status, never, kReadsAlone);
  out.alone.ms.insert(out.alone.ms.end(), after.ms.begin(), after.ms.end());
  out.alone.failures += after.failures;
  return out;
}

void print_level(int writers, const Level& r) {
  std::vector<double> all = r.status_ms;
  all.insert(all.end(), r.record_ms.begin(), r.record_ms.end());
  all.insert(all.end(), r.update_ms.begin(), r.update_ms.end());
  all.insert(all.end(), r.add_ms.begin(), r.add_ms.end());
  fmt::print("{} writers: {} writes in {:.2f} s ({:.0f}/s), {} failed ({} pool time-outs)\n", writers, all.size(),
             r.seconds, static_cast<double>(all.size()) / r.seconds, r.failures, r.timeouts);
  if (!r.first_failure.empty()) fmt::print("  first failure: {}\n", r.first_failure);
  auto line = [](const char* what, const std::vector<double>& ms) {
    fmt::print("  {:<22} p50 {:8.2f} ms  p99 {:8.2f} ms  max {:8.2f} ms  ({})\n", what, percentile(ms, 0.50),
               percentile(ms, 0.99), percentile(ms, 1.0), ms.size());
  };
  line("all writes", all);
  line("update_member_status", r.status_ms);
  line("add_service_record", r.record_ms);
  if (!r.update_ms.empty()) line("update_member", r.update_ms);
  if (!r.add_ms.empty()) line("add_member", r.add_ms);
  for (const Before& b : kBefore) {
    if (b.writers != writers) continue;
    fmt::print("  before (d4dda6e): update_member_status p50 {:.2f} / p99 {:.2f} ms, add_service_record p50 {:.2f} / "
               "p99 {:.2f} ms\n",
               b.status_p50, b.status_p99, b.record_p50, b.record_p99);
  }
  for (const Before& b : kBeforeQueue) {
    if (b.writers != writers) continue;
    fmt::print("  before the writer's queue (3f36561): update_member_status p50 {:.2f} / p99 {:.2f} ms, "
               "add_service_record p50 {:.2f} / p99 {:.2f} ms, peak threads {}\n",
               b.status_p50, b.status_p99, b.record_p50, b.record_p99, b.threads_peak);
  }
  const bool mixed = !r.update_ms.empty() || !r.add_ms.empty();
  for (const BeforeLocks& b : mixed ? std::span(kBeforeLocksMembers) : std::span(kBeforeLocks)) {
    if (b.writers != writers) continue;
    fmt::print("  before the lock waits (1ce26dd): update_member_status p50 {:.2f} / p99 {:.2f} ms, add_service_record "
               "p50 {:.2f} / p99 {:.2f} ms",
               b.status_p50, b.status_p99, b.record_p50, b.record_p99);
    if (mixed)
      fmt::print(", update_member p50 {:.2f} / p99 {:.2f} ms, add_member p50 {:.2f} / p99 {:.2f} ms", b.update_p50,
                 b.update_p99, b.add_p50, b.add_p99);
    fmt::print("\n");
  }
  const auto first_end = r.alone.ms.begin() + static_cast<std::ptrdiff_t>(std::min(kReadsAloneBefore, r.alone.ms.size()));
  const std::vector<double> first(r.alone.ms.begin(), first_end);
  line("get_settings alone", r.alone.ms);
  line("  first 200 before", first);
  line("get_settings loaded", r.loaded.ms);
  const double target = reader_target(writers);
  auto ratio = [&](const char* against, const std::vector<double>& alone) {
    const double p50 = percentile(r.loaded.ms, 0.50) / std::max(1e-9, percentile(alone, 0.50));
    const double p99 = percentile(r.loaded.ms, 0.99) / std::max(1e-9, percentile(alone, 0.99));
    fmt::print("  get_settings loaded / alone ({}): p50 {:.2f}x, p99 {:.2f}x (target within {:.0f}x) {}\n", against, p50,
               p99, target, p50 <= target && p99 <= target ? "ok" : "OVER");
  };
  ratio("before and after", r.alone.ms);
  ratio("first 200 before, the old way", first);
  fmt::print("  {} reads failed\n", r.alone.failures + r.loaded.failures);
  fmt::print("  threads: before {}, peak {}, 2 s after {}\n", r.threads_before, r.threads_peak, r.threads_after);
  fmt::print("  sync: 2 s after the load waiting: {}\n", r.sync_at_end.empty() ? "nothing" : r.sync_at_end);
  if (r.sync_drained >= 0)
    fmt::print("  sync: nothing left to send {:.1f} s after the load\n", r.sync_drained);
  else
    fmt::print("  sync: still waiting {} s after the load: {}\n", 2 + kQuietLimit.count(), r.sync_left);
  std::fflush(stdout);
}

// Measures with the processes under `home`; they have ended when it returns.
void measure(const fs::path& home, int operations, const std::vector<int>& levels, bool mixed) {
  fs::create_directories(home / "cloud");
  bench_cloud::Cloud cloud(bench_cloud::cloud_binary(), home / "cloud");
  const json tenant = json::parse(cloud.cli("tenant create --admin 王管理 --staff 李红娘"));
  const json& admin = tenant["admin"];
  const json& staff = tenant["staff"][0];
  const std::int64_t admin_id = admin["matcherDbId"];
  const std::int64_t staff_id = staff["matcherDbId"];

  Device admin_device(home / "admin", cloud.url(), kToken);
  Device staff_device(home / "staff", cloud.url(), kToken);
  httplib::Client on_admin = connect(admin_device.port());
  httplib::Client on_staff = connect(staff_device.port());
  bring_up(on_admin, admin, std::nullopt, cloud.url());
  bring_up(on_staff, staff, admin_id, cloud.url());
  must(on_admin, "ensure_matchmaker_rows",
       {{"rows", json::array({{{"id", staff_id}, {"name", staff["name"]}}})},
        {"apiBaseUrl", cloud.url()},
        {"authToken", admin["token"]}});
  must(on_admin, "start_sync_polling", {{"matchmakerId", admin_id}});
  must(on_staff, "start_sync_polling", {{"matchmakerId", staff_id}});

  std::vector<std::int64_t> members;
  for (int i = 0; i < kMembers; ++i) {
    json data = {{"matchmakerId", staff_id},
                 {"name", fmt::format("负载客户{}", i)},
                 {"gender", i % 2 ? "female" : "male"},
                 {"birthDate", fmt::format("199{}-05-1{}", i % 10, i % 10)},
                 {"phone", fmt::format("1390000{:04}", i)},
                 {"matchmakerNote", ""}};
    members.push_back(must(on_staff, "add_member", {{"data", data}}).get<std::int64_t>());
  }
  Load load{members, {}};
  if (mixed) {
    for (std::int64_t id : members)
      load.forms.push_back(must(on_staff, "get_member_by_id", {{"id", id}, {"matchmakerId", staff_id}}));
  }
  const json linked = must(on_staff, "get_sync_status", {{"matchmakerId", staff_id}})["parentLinked"];
  fmt::print("matchmaker {} (parent {}, linked {}) with {} clients; {} operations per writer count{}\n", staff_id,
             admin_id, linked.dump(), kMembers, operations, mixed ? ", with update_member and add_member" : "");
  for (int writers : levels) print_level(writers, run_level(staff_device, staff_id, load, writers, operations));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  bool mixed = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--members") mixed = true;
    else positional.emplace_back(argv[i]);
  }
  const int operations = !positional.empty() ? std::max(2, std::atoi(positional[0].c_str())) : 1200;
  std::vector<int> levels;
  for (std::size_t i = 1; i < positional.size(); ++i) levels.push_back(std::max(1, std::atoi(positional[i].c_str())));
  if (levels.empty()) levels = {8, 30, 200};
  const fs::path home = bench_timing::make_temp_dir("staff-writes-serve");
  measure(home, operations, levels, mixed);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
