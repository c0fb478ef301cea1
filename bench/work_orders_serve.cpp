// The work-order list and the phase-one preview through the loopback bridge of `corvalen --serve`:
// a logged-in administrator's core (against a local corvalen-cloud) whose account database holds
// 100,000 members and 20,000 work orders, asked for get_work_orders and for
// preview_bidirectional_matches (no filter) over HTTP on a kept-alive connection (the whole reply
// read), each next to its statement run in this process on the same database file, every value
// read: on a plain connection with SQLite's defaults, and (the list) on one with the page cache
// the core's pool gives its connections. They are timed in turns; prints the medians and the
// ratios against the plain connection with their target (at most 1.5). Then the core logs out
// through the bridge: its resident size before and after, the peak of the logout alone and the
// peak of its whole run. Asserts nothing. Run: bench_work_orders_serve [rounds].
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cloud_process.hpp"
#include "commands/matching/phase1.hpp"
#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "domain/pool.hpp"
#include "paired_timing.hpp"
#include "platform/paths.hpp"
#include "work_order_rows.hpp"

namespace fs = std::filesystem;
using bench_timing::die;
using json = nlohmann::json;

namespace {

constexpr const char* kToken = "bench-work-orders-token";
constexpr double kRatioTarget = 1.5;

// `as_browser`: with the Accept-Encoding a browser sends.
std::string post(httplib::Client& client, const std::string& command, const json& args, bool as_browser = false) {
  httplib::Headers headers{{"Authorization", std::string("Bearer ") + kToken}};
  if (as_browser) headers.emplace("Accept-Encoding", "gzip, deflate, br");
  auto r = client.Post("/ipc/" + command, headers, args.dump(), "application/json");
  if (!r || r->status != 200)
    die(fmt::format("{}: {}", command, r ? r->body.substr(0, 300) : httplib::to_string(r.error())));
  return std::move(r->body);
}

// The prefilter statement of the preview, run to its last row with every value read.
std::size_t direct_prefilter(corvalen::db::Connection& conn, std::int64_t initiator) {
  auto st = corvalen::candidate_prefilter(initiator, corvalen::MatchFilters{}).prepare(conn);
  if (!st) die(st.error());
  std::size_t rows = 0;
  for (;;) {
    auto row = st->step();
    if (!row) die(row.error());
    if (!*row) return rows;
    for (int c = 0; c < st->column_count(); ++c) (void)st->get_opt_text(c);
    ++rows;
  }
}

// A line of /proc/{pid}/status in MB ("VmRSS", "VmHWM").
double status_mb(int pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0;
}

// Starts the peak resident size of `pid` over from its present size.
void reset_peak(int pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

// Measures with the processes under `home`; they have ended when it returns.
void measure(const fs::path& home, int rounds) {
  fs::create_directories(home / "cloud");
  bench_cloud::Cloud cloud(bench_cloud::cloud_binary(), home / "cloud");
  auto tenant = json::parse(cloud.cli("tenant create --admin 王管理"));
  const std::string token = tenant["admin"]["token"];
  const std::int64_t me = tenant["admin"]["matcherDbId"];

  bench_cloud::ServedCore core(home, cloud.url(), kToken);
  httplib::Client client("127.0.0.1", core.port());
  client.set_keep_alive(true);
  // As a browser or libcurl sends a request: head and body not held back for an acknowledgement.
  client.set_tcp_nodelay(true);
  client.set_read_timeout(120, 0);
  post(client, "set_auth_token", {{"token", token}, {"matcherDbId", me}});
  post(client, "init_user_db", {{"userId", me}});

  // The core's account database, found as the core finds it, filled from here while it is open.
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  auto data_dir = corvalen::platform::app_data_dir();
  if (!data_dir) die(data_dir.error());
  const fs::path file = corvalen::user_db_path(*data_dir, me);
  auto conn = corvalen::db::Connection::open(file);
  if (!conn) die(fmt::format("{}: {}", file.string(), conn.error()));
  conn->set_busy_timeout_ms(10'000);
  std::mt19937 rng(20250601);
  bench_work_orders::populate(*conn, rng, me);
  // Five in six members in service, as the preview's candidates are drawn from those.
  bench_work_orders::must(conn->exec("UPDATE members SET status = '服务中' WHERE id % 6 != 0"), "statuses");
  fmt::print("work orders: {} over {} members in {}, {} rounds\n", bench_work_orders::kTotalWorkOrders,
             bench_work_orders::kTotalMembers, file.string(), rounds);

  auto like_pool = corvalen::db::Connection::open(file);
  if (!like_pool) die(like_pool.error());
  const int cache_kib = corvalen::db::PoolOptions{}.cache_size_kib;
  bench_work_orders::must(like_pool->exec(fmt::format("PRAGMA cache_size=-{}", cache_kib)), "cache size");

  // The preview's initiator: a member of the list's database, the candidates all the others.
  const std::int64_t initiator = 4242;
  auto through_bridge = [&] { return post(client, "get_work_orders", json::object()); };
  auto as_browser = [&] { return post(client, "get_work_orders", json::object(), true); };
  auto preview_through_bridge = [&] { return post(client, "preview_bidirectional_matches", {{"initiatorId", initiator}}); };
  // Each run once before timing, so all read a warm page cache.
  const std::size_t rows = json::parse(through_bridge()).size();
  if (bench_work_orders::direct_list(*conn, std::nullopt) != rows ||
      bench_work_orders::direct_list(*like_pool, std::nullopt) != rows) {
    die("the bridge and the statement disagree");
  }
  const json preview = json::parse(preview_through_bridge());
  const std::size_t prefiltered = direct_prefilter(*conn, initiator);
  if (preview["candidates"].size() + preview["hardFiltered"].size() > prefiltered) die("the preview and its prefilter disagree");
  std::vector<double> bridge, browser, bare, bare_like_pool, preview_bridge, preview_bare;
  for (int i = 0; i < rounds; ++i) {
    bridge.push_back(bench_timing::time_ms([&] { through_bridge(); }));
    browser.push_back(bench_timing::time_ms([&] { as_browser(); }));
    bare.push_back(bench_timing::time_ms([&] { bench_work_orders::direct_list(*conn, std::nullopt); }));
    bare_like_pool.push_back(bench_timing::time_ms([&] { bench_work_orders::direct_list(*like_pool, std::nullopt); }));
    preview_bridge.push_back(bench_timing::time_ms([&] { preview_through_bridge(); }));
    preview_bare.push_back(bench_timing::time_ms([&] { direct_prefilter(*conn, initiator); }));
  }
  const double b = bench_timing::median(bridge);
  const double plain = bench_timing::median(bare);
  const double same_cache = bench_timing::median(bare_like_pool);
  fmt::print("the list statement on a plain connection:                  {:8.2f} ms\n", plain);
  fmt::print("the list statement on a connection with a {} KiB cache: {:8.2f} ms\n", cache_kib, same_cache);
  fmt::print("get_work_orders through the bridge ({} rows):            {:8.2f} ms\n", rows, b);
  fmt::print("bridge / plain connection {:.2f} (target at most {:.1f}) {}\n", b / plain, kRatioTarget,
             b / plain <= kRatioTarget ? "ok" : "OVER");
  fmt::print("bridge / connection with the pool's cache {:.2f}\n", b / same_cache);
  const double as_page = bench_timing::median(browser);
  fmt::print("get_work_orders asked as a browser asks (Accept-Encoding: gzip, deflate, br): {:8.2f} ms, {:.2f} of the "
             "plain connection\n", as_page, as_page / plain);
  const double pb = bench_timing::median(preview_bridge);
  const double pplain = bench_timing::median(preview_bare);
  fmt::print("the preview's prefilter on a plain connection ({} rows):       {:8.2f} ms\n", prefiltered, pplain);
  fmt::print("preview_bidirectional_matches through the bridge ({} + {}): {:8.2f} ms\n", preview["candidates"].size(),
             preview["hardFiltered"].size(), pb);
  fmt::print("preview bridge / plain connection {:.2f} (target at most {:.1f}) {}\n", pb / pplain, kRatioTarget,
             pb / pplain <= kRatioTarget ? "ok" : "OVER");
  std::fflush(stdout);
  like_pool->close();
  conn->close();

  // The logout through the bridge seals the 100,000 members' database.
  const double lifetime_peak = status_mb(core.pid(), "VmHWM");
  const double before = status_mb(core.pid(), "VmRSS");
  reset_peak(core.pid());
  post(client, "close_user_db", json::object());
  fmt::print("resident: {:.0f} MB before the logout, {:.0f} MB after it; peak of the logout {:.0f} MB, "
             "of the whole run {:.0f} MB before the logout (target under 210 MB)\n",
             before, status_mb(core.pid(), "VmRSS"), status_mb(core.pid(), "VmHWM"), lifetime_peak);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const fs::path home = bench_timing::make_temp_dir("work-orders-serve");
  measure(home, rounds);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
