// The phase-one preview on an account database of 100,000 generated members:
// preview_bidirectional_matches (prefilter, hard filter and soft score of at most 100 rows, the
// reply written as the page receives it) with no filter, with four filters and with a keyword,
// each next to the same prefilter statement run directly on the same database file in the same
// run (limit 1.2x: the per-row work of at most 100 rows must cost next to nothing). Prints
// figures; asserts nothing.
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

#include "commands/matching/phase1.hpp"
#include "db/migrations.hpp"
#include "paired_timing.hpp"
#include "domain/pool.hpp"

namespace {

using namespace corvalen;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kTotalMembers = 100'000;
constexpr double kRatioLimit = 1.2;
constexpr int kRounds = 15;

using bench_timing::die;
using bench_timing::median;
using bench_timing::time_ms;

std::filesystem::path make_temp_dir() { return bench_timing::make_temp_dir("matching"); }

// Members as the agency's records look: most in service, with profiles, preferences and texts.
void generate_members(db::Connection& conn, std::mt19937& rng) {
  static const char* kCities[] = {"杭州", "上海", "北京市", "深圳", "成都", "南京", "苏州", "武汉"};
  static const char* kEducation[] = {"高中", "大专", "本科", "硕士", "博士"};
  static const char* kMarital[] = {"未婚", "离异", "丧偶"};
  static const char* kStatus[] = {"服务中", "服务中", "服务中", "服务中", "暂停", "已过期"};
  static const char* kSurnames[] = {"王", "李", "张", "刘", "陈", "杨", "赵", "黄", "周", "吴"};
  static const char* kIntros[] = {"喜欢旅游，爱看书。", "热爱运动，周末爬山", "做饭好吃，喜欢安静", "工作稳定，性格开朗"};
  auto tx = db::Transaction::begin(conn);
  if (!tx) die(tx.error());
  auto st = conn.prepare(
      "INSERT INTO members (name, gender, birth_date, height, weight, highest_education, annual_income, "
      "marital_status, current_residence, has_house, has_car, is_state_employee, extra_profile, mate_preferences, "
      "status, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) die(st.error());
  for (std::int64_t i = 0; i < kTotalMembers; ++i) {
    const bool female = rng() % 2;
    const json profile = {{"selfIntro", kIntros[rng() % 4]}, {"phone", fmt::format("139{:08}", i)}};
    json prefs = {{"targetGender", female ? "male" : "female"},
                  {"mateAgeMin", 22 + static_cast<int>(rng() % 8)},
                  {"mateAgeMax", 32 + static_cast<int>(rng() % 10)},
                  {"coreRequirements", "有上进心，孝顺"}};
    if (rng() % 3 == 0) prefs["mateHeightMin"] = female ? 170 : 155;
    if (rng() % 4 == 0) prefs["mateCity"] = kCities[rng() % 8];
    if (rng() % 5 == 0) prefs["mateHousing"] = "要求有房";
    st->reset();
    st->bind_all(fmt::format("{}客户{}", kSurnames[rng() % 10], i), female ? "female" : "male",
                 fmt::format("{}-{:02}-{:02}", 1975 + rng() % 30, 1 + rng() % 12, 1 + rng() % 28),
                 static_cast<std::int64_t>(150 + rng() % 40), static_cast<std::int64_t>(45 + rng() % 40),
                 kEducation[rng() % 5], static_cast<std::int64_t>(rng() % 100), kMarital[rng() % 3],
                 kCities[rng() % 8], rng() % 2 == 0, rng() % 2 == 0, rng() % 4 == 0, profile.dump(), prefs.dump(),
                 kStatus[rng() % 6],
                 fmt::format("2026-{:02}-{:02} {:02}:{:02}:{:02}", 1 + rng() % 12, 1 + rng() % 28, rng() % 24,
                             rng() % 60, rng() % 60));
    if (auto r = st->run(); !r) die(r.error());
  }
  if (auto r = tx->commit(); !r) die(r.error());
}

// The prefilter statement the command builds, run to its last row on a plain connection.
void direct_prefilter(db::Connection& conn, std::int64_t initiator, const MatchFilters& filter) {
  auto st = candidate_prefilter(initiator, filter).prepare(conn);
  if (!st) die("direct prefilter failed: " + st.error());
  for (;;) {
    auto row = st->step();
    if (!row) die("direct prefilter failed: " + row.error());
    if (!*row) break;
  }
}

}  // namespace

int main() {
  const auto dir = make_temp_dir();
  const auto file = dir / "matchmaker_1.db";
  auto opened = db::DbPool::open(file);
  if (!opened) die(opened.error());
  if (auto r = db::run_migrations(*opened); !r) die(r.error());
  SharedPool shared;
  shared.replace(*opened, 1);

  auto direct = db::Connection::open(file);
  if (!direct) die(direct.error());
  std::mt19937 rng(20260501);
  generate_members(*direct, rng);
  if (auto r = direct->exec("ANALYZE"); !r) die(r.error());
  // An initiator most candidates' preferences accept, so that rows pass and are scored.
  const std::int64_t initiator = 4242;
  const LocalDate today = local_today();
  if (auto r = direct->execute(
          "UPDATE members SET gender = 'male', birth_date = ?, height = 180, has_house = 1, current_residence = '杭州', "
          "extra_profile = '{\"selfIntro\":\"喜欢旅游，爱看书，热爱运动\"}', "
          "mate_preferences = '{\"mateAgeMin\":24,\"mateAgeMax\":34,\"mateCity\":\"杭州\"}' WHERE id = ?",
          fmt::format("{}-01-01", today.year - 30), initiator);
      !r)
    die(r.error());
  fmt::print("members: {} rows in {}\n", kTotalMembers, file.string());

  struct Case {
    const char* name;
    MatchFilters filter;
  };
  MatchFilters four;
  four.target_gender = "female";
  four.age_min = 25;
  four.age_max = 35;
  four.height_min = 160;
  MatchFilters keyword;
  keyword.keyword = "旅游";
  const std::vector<Case> cases = {{"no filter", {}}, {"four filters", four}, {"keyword", keyword}};
  for (const auto& c : cases) {
    // Each run once before timing, so both paths read a warm page cache.
    direct_prefilter(*direct, initiator, c.filter);
    auto first = preview_bidirectional_matches(shared, initiator, c.filter, today);
    if (!first) die(first.error());
    const auto [command, bare] = bench_timing::paired_medians(
        kRounds,
        [&] {
          auto r = preview_bidirectional_matches(shared, initiator, c.filter, today);
          if (!r) die(r.error());
          auto reply = r->to_json().dump();
          (void)reply;
        },
        [&] { direct_prefilter(*direct, initiator, c.filter); });
    fmt::print(
        "preview_bidirectional_matches, {} ({} candidates, {} rejected): {:.2f} ms; same prefilter direct: {:.2f} ms; "
        "ratio {:.2f} (limit {:.1f}) {}\n",
        c.name, first->candidates.size(), first->hard_filtered.size(), command, bare, command / bare, kRatioLimit,
        command / bare <= kRatioLimit ? "ok" : "OVER");
  }

  direct->close();
  shared.take()->close_and_wait();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
