// The work-order list on an account database of 100,000 members and 20,000 work orders (one in
// ten with a peer-profile snapshot, marks for some clients): get_work_orders for an administrator
// and for a staff account, with its reply JSON written out as the shell sends it, next to the list
// statement run directly on the same database file in the same run, every value read (limit 1.2x;
// the two are timed in alternation). Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/match_progress/query.hpp"
#include "db/migrations.hpp"
#include "domain/identity.hpp"
#include "paired_timing.hpp"
#include "work_order_rows.hpp"

namespace {

using namespace corvalen;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kAdmin = 1001;
constexpr double kRatioLimit = 1.2;
constexpr int kRounds = 21;

using bench_timing::die;
using bench_work_orders::direct_list;

std::filesystem::path make_temp_dir() { return bench_timing::make_temp_dir("work-orders"); }

std::size_t command_list(const db::PoolHandle& pool) {
  auto items = get_work_orders(pool);
  if (!items) die(items.error().to_string());
  nlohmann::ordered_json reply = nlohmann::ordered_json::array();
  for (const auto& item : *items) reply.push_back(work_order_list_item_json(item));
  return reply.dump().size() > 0 ? items->size() : 0;
}

}  // namespace

int main() {
  const auto dir = make_temp_dir();
  const auto file = dir / "work_orders.db";
  auto opened = db::DbPool::open(file);
  if (!opened) die(opened.error());
  if (auto r = db::run_migrations(*opened); !r) die(r.error());
  std::mt19937 rng(20250601);
  {
    auto conn = (*opened)->acquire();
    if (!conn) die(conn.error());
    bench_work_orders::populate(**conn, rng, kAdmin);
    bench_work_orders::must((*conn)->exec("ANALYZE"), "analyze");
  }
  fmt::print("work orders: {} over {} members in {}\n", bench_work_orders::kTotalWorkOrders,
             bench_work_orders::kTotalMembers, file.string());

  auto direct = db::Connection::open(file);
  if (!direct) die(direct.error());
  struct Case {
    const char* who;
    std::int64_t account;
    const char* role;
    std::optional<std::int64_t> scope;
  };
  for (const Case& c : {Case{"administrator", kAdmin, "admin", std::nullopt}, Case{"staff", kAdmin + 3, "staff", kAdmin + 3}}) {
    set_verified_identity({c.account, c.role});
    // Each measured once before timing, so both paths run on a warm page cache.
    const std::size_t rows = command_list(*opened);
    if (direct_list(*direct, c.scope) != rows) die("the command and the statement disagree");
    const auto [command, bare] = bench_timing::paired_medians(
        kRounds, [&] { command_list(*opened); }, [&] { direct_list(*direct, c.scope); });
    fmt::print("get_work_orders as {} ({} rows): {:.2f} ms; the list statement direct: {:.2f} ms; ratio {:.2f} "
               "(limit {:.1f}) {}\n",
               c.who, rows, command, bare, command / bare, kRatioLimit, command / bare <= kRatioLimit ? "ok" : "OVER");
  }

  direct->close();
  (*opened)->close_and_wait();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
