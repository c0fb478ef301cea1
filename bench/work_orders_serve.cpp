// The work-order list through the loopback bridge of `corvalen --serve`: a logged-in administrator's
// core (against a local corvalen-cloud) whose account database holds 100,000 members and 20,000
// work orders, asked for get_work_orders over HTTP on a kept-alive connection (the whole reply
// read), next to the list statement run in this process on the same database file, every value
// read: on a plain connection with SQLite's defaults, and on one with the page cache the core's
// pool gives its connections. The three are timed in turns; prints the medians and the ratios,
// the first with its target (at most 1.5). Asserts nothing. Run: bench_work_orders_serve [rounds].
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cloud_process.hpp"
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

std::string post(httplib::Client& client, const std::string& command, const json& args) {
  auto r = client.Post("/ipc/" + command, {{"Authorization", std::string("Bearer ") + kToken}}, args.dump(),
                       "application/json");
  if (!r || r->status != 200)
    die(fmt::format("{}: {}", command, r ? r->body.substr(0, 300) : httplib::to_string(r.error())));
  return std::move(r->body);
}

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
  fmt::print("work orders: {} over {} members in {}, {} rounds\n", bench_work_orders::kTotalWorkOrders,
             bench_work_orders::kTotalMembers, file.string(), rounds);

  auto like_pool = corvalen::db::Connection::open(file);
  if (!like_pool) die(like_pool.error());
  const int cache_kib = corvalen::db::PoolOptions{}.cache_size_kib;
  bench_work_orders::must(like_pool->exec(fmt::format("PRAGMA cache_size=-{}", cache_kib)), "cache size");

  auto through_bridge = [&] { return post(client, "get_work_orders", json::object()); };
  // Each run once before timing, so all read a warm page cache.
  const std::size_t rows = json::parse(through_bridge()).size();
  if (bench_work_orders::direct_list(*conn, std::nullopt) != rows ||
      bench_work_orders::direct_list(*like_pool, std::nullopt) != rows) {
    die("the bridge and the statement disagree");
  }
  std::vector<double> bridge, bare, bare_like_pool;
  for (int i = 0; i < rounds; ++i) {
    bridge.push_back(bench_timing::time_ms([&] { through_bridge(); }));
    bare.push_back(bench_timing::time_ms([&] { bench_work_orders::direct_list(*conn, std::nullopt); }));
    bare_like_pool.push_back(bench_timing::time_ms([&] { bench_work_orders::direct_list(*like_pool, std::nullopt); }));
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
  std::fflush(stdout);
  like_pool->close();
  conn->close();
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
