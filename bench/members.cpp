// The member list and the member commands on an account database of 100,000 generated members:
// bulk_add_members of 10,000 members (limit 5 s); get_members for a first page of 50 with no
// filter, with a keyword and with four combined filters, each next to the same COUNT and SELECT
// statements run directly on the same database file in the same run (limit 1.2x); and
// get_member_by_id (limit: its 50 ms slow-read threshold). Prints figures; asserts nothing.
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
#include <nlohmann/json.hpp>

#include "admin_account.hpp"
#include "commands/crm/crm_core.hpp"
#include "commands/crm/crm_search.hpp"
#include "commands/crm/crm_write.hpp"
#include "db/sql_builder.hpp"
#include "domain/pool.hpp"
#include "runtime/worker_pool.hpp"

namespace {

using namespace corvalen;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// This id opens the account and is also passed as the acting user to the import and to the
// single-member reads.
constexpr std::int64_t kAdmin = 1001;
constexpr std::int64_t kTotalMembers = 100'000;
constexpr std::int64_t kImportBatch = 10'000;
constexpr double kImportLimitMs = 5000.0;
constexpr double kListRatioLimit = 1.2;
// An odd count, so that median_ms takes a true middle figure: the eighth smallest of 15.
constexpr int kRounds = 15;

// Ends the process through std::exit, which does not unwind main: the cleanup at its end is
// skipped and the database directory stays on disk.
[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

double time_ms(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Needs at least one round, as an empty list has no middle element; an even count would give the
// upper of the two middle figures.
double median_ms(int rounds, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) ms.push_back(time_ms(f));
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Numbers the rows from `first` to `first + count - 1` and puts that number in name, phone and
// wechat, so calls with disjoint ranges never repeat one: 42 gives phone 13900000042. The other
// varying fields are drawn from `rng`, whose state carries over from call to call.
json generated_members(std::int64_t first, std::int64_t count, std::mt19937& rng) {
  static const char* kCities[] = {"杭州", "上海", "北京", "深圳", "成都", "南京", "苏州", "武汉"};
  static const char* kEducation[] = {"大专", "本科", "硕士", "博士"};
  static const char* kSurnames[] = {"王", "李", "张", "刘", "陈", "杨", "赵", "黄", "周", "吴"};
  json rows = json::array();
  for (std::int64_t i = first; i < first + count; ++i) {
    rows.push_back({{"name", fmt::format("{}客户{}", kSurnames[rng() % 10], i)},
                    {"gender", rng() % 2 ? "女" : "男"},
                    {"birthYear", 1975 + static_cast<int>(rng() % 30)},
                    {"height", 150 + static_cast<int>(rng() % 40)},
                    {"annualIncome", static_cast<int>(rng() % 100)},
                    {"highestEducation", kEducation[rng() % 4]},
                    {"currentResidence", kCities[rng() % 8]},
                    {"hasHouse", rng() % 2 == 0},
                    {"phone", fmt::format("139{:08}", i)},
                    {"wechat", fmt::format("wx_{}", i)},
                    {"occupation", "工程师"},
                    {"mateAgeMin", 25}});
  }
  return rows;
}

// The same COUNT and page SELECT the command builds, run on a plain connection of the same file.
void direct_list(db::Connection& conn, const MemberFilter& filter) {
  db::SqlBuilder count("SELECT COUNT(*) as count FROM members WHERE 1=1");
  build_member_filter_sql(count, filter);
  auto c = count.prepare(conn);
  if (!c || !c->step()) die("direct count failed");
  db::SqlBuilder page{std::string(models::MEMBER_LIST_SQL)};
  build_member_filter_sql(page, filter);
  // The 50 and the offset 0 have to match the page that main asks get_members for, or the ratio
  // would compare different amounts of work.
  page.push(" ORDER BY created_at DESC LIMIT ").push_bind(std::int64_t{50}).push(" OFFSET ").push_bind(std::int64_t{0});
  auto p = page.prepare(conn);
  if (!p) die("direct page failed: " + p.error());
  // SQLite produces rows as they are stepped, so the statement's full cost is only paid by going
  // on to the end.
  for (;;) {
    auto row = p->step();
    if (!row) die("direct page failed: " + row.error());
    if (!*row) break;
  }
}

}  // namespace

int main() {
  SharedPool shared;
  const auto account = bench_account::open_admin_account("members", kAdmin, shared);
  const auto& dir = account.dir;
  const auto& file = account.file;

  // The fixed seed gives the same members, and later the same ids to read, in each run, which
  // keeps figures comparable between runs.
  std::mt19937 rng(20250501);
  // Warm the field key and the pepper once, so that the import figure is the import's own.
  if (auto r = bulk_add_members(shared, generated_members(0, 1, rng), kAdmin); !r) die(r.error().to_string());

  double import_ms = 0;
  // Starts at 1 because the warm-up has already added member 0. The batches begin at 1, 10001 and
  // so on to 90001; the last is cut to 9,999 rows, which brings the total to exactly 100,000.
  for (std::int64_t first = 1; first < kTotalMembers; first += kImportBatch) {
    const std::int64_t n = std::min(kImportBatch, kTotalMembers - first);
    // Built before the clock starts, so generating the JSON is not counted as import time.
    json rows = generated_members(first, n, rng);
    std::int64_t inserted = 0;
    double ms = time_ms([&] {
      auto r = bulk_add_members(shared, rows, kAdmin);
      if (!r) die(r.error().to_string());
      inserted = r->inserted;
    });
    if (inserted != n) die(fmt::format("imported {} of {}", inserted, n));
    // Only the first batch is reported: it is a full 10,000 rows going into a table that holds one
    // member. The later ones just fill the table for the reads below.
    if (first == 1) import_ms = ms;
  }

  fmt::print("members: {} rows in {}\n", kTotalMembers, file.string());
  fmt::print("bulk_add_members 10000 members: {:.0f} ms (limit {:.0f} ms) {}\n", import_ms, kImportLimitMs,
             import_ms <= kImportLimitMs ? "ok" : "OVER");

  auto direct = db::Connection::open(file);
  if (!direct) die(direct.error());
  struct ListCase {
    const char* name;
    MemberFilter filter;
  };
  MemberFilter keyword;
  // Eleven generated names contain this text: number 4242 and numbers 42420 to 42429.
  keyword.keyword = "客户4242";
  MemberFilter combined;
  combined.gender = "female";
  combined.height_min = 165;
  combined.current_residence = "杭州";
  combined.has_house = true;
  const std::vector<ListCase> cases = {{"no filter", {}}, {"keyword", keyword}, {"four filters", combined}};
  for (const auto& c : cases) {
    // Each measured once before timing, so both paths run on a warm page cache.
    direct_list(*direct, c.filter);
    // This untimed call also supplies the total printed with the figures.
    auto page = get_members(shared, c.filter, std::nullopt, 50);
    if (!page) die(page.error().to_string());
    const double command = median_ms(kRounds, [&] {
      auto r = get_members(shared, c.filter, std::nullopt, 50);
      if (!r) die(r.error().to_string());
      // Writing the reply out as JSON counts towards the command's time; the direct statements
      // have no such step, so the ratio includes it.
      auto reply = r->to_json().dump();
      (void)reply;
    });
    const double bare = median_ms(kRounds, [&] { direct_list(*direct, c.filter); });
    // A command median of 5.5 ms against 5 ms direct gives 1.10 and "ok"; 6.5 ms gives 1.30 and
    // "OVER". The verdict is only printed and leaves the exit code at 0.
    fmt::print("get_members first page of 50, {} (total {}): {:.2f} ms; same COUNT and SELECT direct: {:.2f} ms; "
               "ratio {:.2f} (limit {:.1f}) {}\n",
               c.name, page->total, command, bare, command / bare, kListRatioLimit,
               command / bare <= kListRatioLimit ? "ok" : "OVER");
  }

  std::vector<double> reads;
  for (int i = 0; i < 200; ++i) {
    // Draws from 1 to 100,000, relying on the ids of the freshly filled table running without
    // gaps; an id with no member ends the run.
    const std::int64_t id = 1 + static_cast<std::int64_t>(rng() % kTotalMembers);
    reads.push_back(time_ms([&] {
      auto r = get_member_by_id(shared, id, kAdmin);
      if (!r || r->is_null()) die("get_member_by_id");
    }));
  }
  std::sort(reads.begin(), reads.end());
  // With 200 sorted reads the median is element 100 and the p95 element 190, which leaves nine
  // reads after it. The 50 is printed for comparison only.
  fmt::print("get_member_by_id: median {:.2f} ms, p95 {:.2f} ms (limit {} ms)\n", reads[reads.size() / 2],
             reads[reads.size() * 95 / 100], 50);

  // The workers stop before the database pool is closed, and the pool is closed before its files
  // are deleted.
  runtime::global_pool().shutdown();
  shared.take()->close_and_wait();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing, so leftover files do not turn a
  // finished run into a failure.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
