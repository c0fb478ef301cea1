#include "commands/db_lifecycle/repairs.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include <fmt/format.h>

#include "commands/crm_records/status_logs.hpp"
#include "domain/sensitive.hpp"
#include "models/matchmaker.hpp"
#include "models/member.hpp"
#include "utils/json_text.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen {
namespace {

constexpr const char* kTarget = "corvalen::commands::db_lifecycle";

AppError db_error(const std::string& m) { return AppError::database(m); }

// "bad timestamp": NULL, or one of the texts that earlier builds wrote instead of a time.
constexpr const char* kBadCreated =
    "(created_at IS NULL OR CAST(created_at AS TEXT) IN ('datetime(''now'',''localtime'')', 'NULL', 'None', ''))";
constexpr const char* kBadUpdated =
    "(updated_at IS NULL OR CAST(updated_at AS TEXT) IN ('datetime(''now'',''localtime'')', 'NULL', 'None', ''))";
constexpr const char* kPathLike =
    "(status LIKE '%\\%' ESCAPE '!' OR status LIKE '%/%' OR status LIKE '%.jpg' OR status LIKE '%.jpeg' "
    "OR status LIKE '%.png' OR status LIKE '%.webp' OR status LIKE '%.gif' OR status LIKE '%.bmp')";
constexpr const char* kInvalidStatus = "(status IS NULL OR status NOT IN (?, ?, ?))";
constexpr const char* kNotNullInvalidStatus = "(status IS NOT NULL AND status NOT IN (?, ?, ?))";

template <typename... Args>
AppResult<int> run(db::Connection& c, const std::string& sql, const Args&... args) {
  auto r = c.execute(sql, args...);
  if (!r) return fail(db_error(r.error()));
  return c.changes();
}

// A checkpoint hold of the pool (DbPool::hold_checkpoints) for as long as it lives.
class CheckpointHold {
 public:
  explicit CheckpointHold(const db::PoolHandle& pool) : pool_(pool) { pool_->hold_checkpoints(); }
  ~CheckpointHold() { pool_->release_checkpoints(); }
  CheckpointHold(const CheckpointHold&) = delete;
  CheckpointHold& operator=(const CheckpointHold&) = delete;

 private:
  db::PoolHandle pool_;
};

using Clock = std::chrono::steady_clock;

// Times the phases of one turn, and what the thread ran and waited meanwhile.
class PhaseClock {
 public:
  void start() {
    start_ = last_ = Clock::now();
    usage_at_start_ = ThreadUsage::now();
  }
  Clock::time_point started() const { return start_; }
  Clock::duration since_start() const { return Clock::now() - start_; }
  // The time since the previous lap (or the start).
  Clock::duration lap() {
    const auto now = Clock::now();
    return now - std::exchange(last_, now);
  }
  void finish(TurnPhases& phases) const {
    const ThreadUsage end = ThreadUsage::now();
    phases.total = last_ - start_;
    phases.cpu = end.cpu - usage_at_start_.cpu;
    phases.preempted = end.preempted - usage_at_start_.preempted;
    phases.blocked = end.blocked - usage_at_start_.blocked;
  }

 private:
  struct ThreadUsage {
    Clock::duration cpu{};
    long preempted = 0;
    long blocked = 0;
    static ThreadUsage now() {
      ThreadUsage u;
      timespec t{};
      if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) == 0) {
        u.cpu = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                            std::chrono::nanoseconds(t.tv_nsec));
      }
      rusage r{};
      if (getrusage(RUSAGE_THREAD, &r) == 0) {
        u.preempted = r.ru_nivcsw;
        u.blocked = r.ru_nvcsw;
      }
      return u;
    }
  };
  Clock::time_point start_, last_;
  ThreadUsage usage_at_start_;
};

}  // namespace

void PassTurns::note(const TurnPhases& turn, std::chrono::steady_clock::duration wait,
                     std::chrono::steady_clock::duration checkpoint, std::int64_t log_pages) {
  ++count;
  if (turn.total >= longest) {
    longest = turn.total;
    longest_turn = turn;
  }
  longest_wait = std::max(longest_wait, wait);
  longest_checkpoint = std::max(longest_checkpoint, checkpoint);
  longest_log = std::max(longest_log, log_pages);
}

AppResult<void> write_parent_edge(const db::PoolHandle& pool, std::int64_t matchmaker_id, std::int64_t parent_id) {
  if (matchmaker_id == parent_id || matchmaker_id <= 0 || parent_id <= 0) return {};
  auto now = timefmt::rfc3339_utc();
  auto conn = pool->acquire();
  if (!conn) return fail(db_error(conn.error()));
  auto ins = run(**conn,
                 "INSERT OR IGNORE INTO matchmakers (id, name, role, allocated_energy, status, created_at, updated_at)\n"
                 "         VALUES (?, ?, ?, ?, ?, ?, ?)",
                 parent_id, models::default_matchmaker_name(models::Role::Admin, parent_id), models::kRoleAdmin, -1,
                 models::kStatusLeft, now, now);
  if (!ins) return fail(ins.error());
  auto upd = run(**conn,
                 "UPDATE matchmakers SET parent_matchmaker_id = ?, updated_at = ?\n"
                 "         WHERE id = ? AND parent_matchmaker_id IS NOT ?",
                 parent_id, now, matchmaker_id, parent_id);
  if (!upd) return fail(upd.error());
  if (*upd > 0) {
    log::info(kTarget, "[归属边] parent_matchmaker_id 写入: 红娘 {} → 上级 {}", matchmaker_id, parent_id);
  }
  return {};
}

void ensure_matchmaker(const db::PoolHandle& pool, std::int64_t account_id, bool is_admin,
                       std::optional<std::int64_t> parent_id) {
  auto result = [&]() -> AppResult<void> {
    auto now = timefmt::rfc3339_utc();
    std::string_view role = is_admin ? models::kRoleAdmin : models::kRoleMatchmaker;
    {
      auto conn = pool->acquire();
      if (!conn) return fail(db_error(conn.error()));
      auto ins = run(**conn,
                     "INSERT OR IGNORE INTO matchmakers (id, name, role, allocated_energy, status, created_at, "
                     "updated_at)\n         VALUES (?, ?, ?, ?, ?, ?, ?)",
                     account_id, models::default_matchmaker_name(is_admin ? models::Role::Admin : models::Role::Staff, account_id), role, -1, models::kStatusActive,
                     now, now);
      if (!ins) return fail(ins.error());
      if (*ins > 0) log::info(kTarget, "[DB 生命周期] 已创建 matchmaker 记录: id={}, role={}", account_id, role);
      if (is_admin) {
        auto promote = run(**conn, "UPDATE matchmakers SET role = ?, name = ? WHERE id = ? AND role != ?",
                           models::kRoleAdmin, models::default_matchmaker_name(models::Role::Admin, account_id), account_id,
                           models::kRoleAdmin);
        if (!promote) return fail(promote.error());
        auto energy = run(**conn,
                          "UPDATE matchmakers SET allocated_energy = ?\n"
                          "             WHERE id = ? AND allocated_energy = 0 AND allocated_energy_configured = 0",
                          -1, account_id);
        if (!energy) return fail(energy.error());
      }
    }  // the connection goes back before the parent edge takes one
    if (parent_id) return write_parent_edge(pool, account_id, *parent_id);
    return {};
  }();
  if (!result) {
    log::error(kTarget, "[DB 生命周期] 创建 matchmaker 失败: {}", result.error().to_string());
  } else {
    log::info(kTarget, "[DB 生命周期] matchmaker 记录就绪: id={}", account_id);
  }
}

void repair_matchmakers(const db::PoolHandle& pool) {
  auto result = [&]() -> AppResult<void> {
    auto conn = pool->acquire();
    if (!conn) return fail(db_error(conn.error()));
    const std::string scan = fmt::format(
        "SELECT EXISTS (SELECT 1 FROM matchmakers WHERE "
        "(typeof(parent_matchmaker_id) = 'text' AND {bad_created}) "
        "OR ({nn_invalid} AND {path_like}) "
        "OR {invalid} "
        "OR (parent_matchmaker_id IS NOT NULL AND typeof(parent_matchmaker_id) != 'integer') "
        "OR (allocated_energy IS NOT NULL AND typeof(allocated_energy) != 'integer') "
        "OR avatar_url IN ('NULL', 'None') "
        "OR {bad_created} OR {bad_updated})",
        fmt::arg("bad_created", kBadCreated), fmt::arg("bad_updated", kBadUpdated),
        fmt::arg("nn_invalid", kNotNullInvalidStatus), fmt::arg("path_like", kPathLike),
        fmt::arg("invalid", kInvalidStatus));
    auto any = (*conn)->query_int(scan, models::kStatusActive, models::kStatusLeft, models::kStatusInactive,
                                  models::kStatusActive, models::kStatusLeft, models::kStatusInactive);
    if (!any) return fail(db_error(fmt::format("扫描红娘错位数据失败: {}", any.error())));
    if (any->value_or(0) == 0) return {};

    auto a = models::kStatusActive, l = models::kStatusLeft, i = models::kStatusInactive;
    // Order matters: values are first moved out of the columns that the later statements reset.
    std::vector<std::pair<std::string, int>> statements = {
        {fmt::format("UPDATE matchmakers SET created_at = parent_matchmaker_id "
                     "WHERE typeof(parent_matchmaker_id) = 'text' AND {}", kBadCreated), 0},
        {fmt::format("UPDATE matchmakers SET avatar_url = status, status = ? WHERE {} AND {}", kNotNullInvalidStatus,
                     kPathLike), 4},
        {fmt::format("UPDATE matchmakers SET status = ? WHERE {}", kInvalidStatus), 4},
        {"UPDATE matchmakers SET parent_matchmaker_id = NULL "
         "WHERE parent_matchmaker_id IS NOT NULL AND typeof(parent_matchmaker_id) != 'integer'", 0},
        {"UPDATE matchmakers SET allocated_energy = -1, allocated_energy_configured = 0 "
         "WHERE allocated_energy IS NOT NULL AND typeof(allocated_energy) != 'integer'", 0},
        {"UPDATE matchmakers SET avatar_url = NULL WHERE avatar_url IN ('NULL', 'None')", 0},
        {fmt::format("UPDATE matchmakers SET created_at = datetime('now','localtime') WHERE {}", kBadCreated), 0},
        {fmt::format("UPDATE matchmakers SET updated_at = datetime('now','localtime') WHERE {}", kBadUpdated), 0},
    };
    for (const auto& [sql, params] : statements) {
      db::DbResult r;
      if (params == 4) r = (*conn)->execute(sql, a, a, l, i);
      else r = (*conn)->execute(sql);
      if (!r) return fail(db_error(r.error()));
    }
    return {};
  }();
  if (!result) log::warn(kTarget, "[DB 生命周期] matchmakers 自愈修复失败: {}", result.error().to_string());
}

void backfill_parent_edges(const db::PoolHandle& pool, std::int64_t account_id) {
  std::size_t scanned = 0;
  auto result = [&]() -> AppResult<void> {
    std::vector<std::int64_t> ids;
    {
      auto conn = pool->acquire();
      if (!conn) return fail(db_error(fmt::format("扫描待回填归属边的红娘失败: {}", conn.error())));
      auto st = (*conn)->prepare("SELECT id FROM matchmakers WHERE id != ? AND role = ? AND parent_matchmaker_id IS NULL");
      if (!st) return fail(db_error(fmt::format("扫描待回填归属边的红娘失败: {}", st.error())));
      st->bind_all(account_id, models::kRoleMatchmaker);
      for (;;) {
        auto row = st->step();
        if (!row) return fail(db_error(fmt::format("扫描待回填归属边的红娘失败: {}", row.error())));
        if (!*row) break;
        ids.push_back(st->get_int(0));
      }
    }
    scanned = ids.size();
    for (auto id : ids) {
      if (auto r = write_parent_edge(pool, id, account_id); !r) return r;
    }
    return {};
  }();
  if (!result) {
    log::warn(kTarget, "[DB 生命周期] 归属边回填失败: {}", result.error().to_string());
  } else if (scanned > 0) {
    log::info(kTarget, "[DB 生命周期] 归属边回填: {} 位红娘已挂到主账号 {}", scanned, account_id);
  }
}

const std::string& expired_membership_condition() {
  // The status is our own constant, written into the text so that the planner sees it.
  static const std::string condition = fmt::format(
      "+status = '{}' AND membership_expire_time IS NOT NULL AND date(membership_expire_time) < date('now','localtime')",
      models::kMemberStatusInService);
  return condition;
}

AppResult<std::int64_t> batch_check_expiry(const db::PoolHandle& pool) {
  std::map<std::int64_t, StatusChange> changes;
  auto result = [&]() -> AppResult<std::int64_t> {
    auto conn = pool->acquire();
    if (!conn) return fail(db_error(conn.error()));
    auto tx = db::Transaction::begin(**conn);
    if (!tx) return fail(db_error(tx.error()));
    std::vector<std::int64_t> ids;
    {
      auto st = (*conn)->prepare("SELECT id FROM members WHERE " + expired_membership_condition());
      if (!st) return fail(db_error(st.error()));
      for (;;) {
        auto row = st->step();
        if (!row) return fail(db_error(row.error()));
        if (!*row) break;
        ids.push_back(st->get_int(0));
      }
    }
    if (ids.empty()) {
      (void)tx->rollback();
      return 0;
    }
    if (auto r = (*conn)->execute(
            "UPDATE members SET status = ?, updated_at = datetime('now','localtime') WHERE " + expired_membership_condition(),
            models::kMemberStatusExpired);
        !r) {
      return fail(db_error(r.error()));
    }
    for (auto id : ids) {
      StatusChange c{std::string(models::kMemberStatusInService), std::string(models::kMemberStatusExpired), "系统",
                     std::string("会员到期自动变更")};
      if (auto r = insert_status_change_log(**conn, id, c.old_status, c.new_status, c.operator_name, c.note); !r) {
        log::warn(kTarget, "[crm_records] 批量到期日志写入失败 member_id={}: {}", id, r.error().to_string());
      }
      changes[id] = std::move(c);
    }
    if (auto r = tx->commit(); !r) return fail(db_error(r.error()));
    return static_cast<std::int64_t>(ids.size());
  }();
  if (!result) {
    log::warn(kTarget, "[DB 生命周期] 会员到期检查失败: {}", result.error().to_string());
    return result;
  }
  for (const auto& [id, change] : changes) log_status_change_activity(pool, id, {change});
  if (*result > 0) log::info(kTarget, "[DB 生命周期] 会员到期检查: {} 位客户已自动标记为过期", *result);
  return result;
}

namespace {

// A client's row as the pass reads it.
struct PassRow {
  std::int64_t id = 0;
  std::int64_t owner = 0;
  std::string profile;
  std::optional<std::string> phone_hash;
  std::optional<std::string> wechat_hash;
};

// The hashes the pass writes into a row, as long as the row's profile is still the one it read.
struct PassChange {
  std::int64_t id = 0;
  std::string profile;
  std::optional<std::string> phone_hash;
  std::optional<std::string> wechat_hash;
};

struct PassPlan {
  std::vector<PassChange> changes;
  std::size_t unreadable = 0;  // rows whose phone this device cannot open: left as they are
  bool stopped = false;
};

// Every client's row, or only those of `ids` (rows gone or without owner or profile are left out).
AppResult<std::vector<PassRow>> read_pass_rows(const db::PoolHandle& pool, const std::vector<std::int64_t>* ids) {
  constexpr const char* kColumns = "SELECT id, matchmaker_id, extra_profile, phone_hash, wechat_hash FROM members ";
  constexpr const char* kHasProfile = "matchmaker_id IS NOT NULL AND extra_profile IS NOT NULL";
  auto conn = pool->acquire();
  if (!conn) return fail(db_error(conn.error()));
  auto st = (*conn)->prepare(ids ? fmt::format("{}WHERE id = ? AND {}", kColumns, kHasProfile)
                                 : fmt::format("{}WHERE {}", kColumns, kHasProfile));
  if (!st) return fail(db_error(st.error()));
  std::vector<PassRow> rows;
  auto read = [&]() -> AppResult<void> {
    for (;;) {
      auto row = st->step();
      if (!row) return fail(db_error(row.error()));
      if (!*row) return {};
      rows.push_back({st->get_int(0), st->get_int(1), st->get_text(2), st->get_opt_text(3), st->get_opt_text(4)});
    }
  };
  if (!ids) {
    if (auto r = read(); !r) return fail(r.error());
    return rows;
  }
  for (std::int64_t id : *ids) {
    st->reset();
    st->bind(1, id);
    if (auto r = read(); !r) return fail(r.error());
  }
  return rows;
}

// The rows whose hashes are not those of their opened values, with the hashes they get: the phone's
// as phone_hash_input reads it, and none for a WeChat placeholder ("无", "-"); a WeChat id is
// otherwise hashed as typed, as always. Fails when a hash cannot be computed (the pepper not ready).
AppResult<PassPlan> plan_pass(std::vector<PassRow> rows, std::stop_token stop) {
  PassPlan plan;
  for (PassRow& row : rows) {
    if (stop.stop_requested()) {
      plan.stopped = true;
      return plan;
    }
    const auto profile = json_text::parse_or_discarded(row.profile);
    if (!profile.is_object()) continue;
    auto present = [&](const char* key) {
      auto it = profile.find(key);
      return it != profile.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
    };
    PassChange change{row.id, {}, row.phone_hash, row.wechat_hash};
    if (present("phone")) {
      nlohmann::json opened = {{"phone", profile["phone"]}};
      decrypt_sensitive_fields(opened, row.owner);
      const std::string& plain = opened["phone"].get_ref<const std::string&>();
      if (plain == models::kUnreadableMarker) {
        ++plan.unreadable;
      } else {
        auto hash = contact_hash("phone", plain, row.owner);
        if (!hash) {
          log::warn(kTarget, "[DB 生命周期] 手机号查重索引未能重算（pepper 未就绪），下次登录再试: {}", hash.error().to_string());
          return fail(hash.error());
        }
        change.phone_hash = std::move(*hash);
      }
    }
    if (present("wechat") && row.wechat_hash) {
      nlohmann::json opened = {{"wechat", profile["wechat"]}};
      decrypt_sensitive_fields(opened, row.owner);
      if (is_placeholder_id(opened["wechat"].get_ref<const std::string&>())) change.wechat_hash = std::nullopt;
    }
    if (change.phone_hash != row.phone_hash || change.wechat_hash != row.wechat_hash) {
      change.profile = std::move(row.profile);
      plan.changes.push_back(std::move(change));
    }
  }
  return plan;
}

// What a round of turns did: the rows it changed, and those a write had changed since they were
// read (their hashes planned from what the write replaced).
struct RoundOutcome {
  std::int64_t changed = 0;
  std::vector<std::int64_t> moved;
  bool stopped = false;
};

// Writes `changes` in short turns, each its own transaction and the only writer's turn while it
// lasts (acquire_for_write_after_others), so that a user's write waits at most one turn, woken as
// it ends. A turn ends after kTurnRows rows or kTurnLength, whichever comes first, commit included:
// only the UPDATEs, worked out before the first turn, and the commit, which puts the turn's pages
// (the rows and both hash indexes, about two a row) in the log. The next turn begins once the
// writes that came meanwhile are done (or after kYieldLimit, should writes never pause).
//
// No turn writes the log back into the database: a checkpoint syncs the files, which on a busy
// disk takes from milliseconds to most of a second, and every writer would wait for it. While the
// pass runs no commit does it either (the pool's connections hold their automatic checkpoints);
// the pass does it after each of its turns, beside the writes that come then. When that
// checkpoint catches up with the log before the next write begins, that write starts the log over
// (SQLite's own rule); writes that keep coming beside the checkpoints keep the log growing, by
// about two pages a row of the pass, until they pause.
//
// The last turn notes the version when `note` holds and no row had moved.
AppResult<RoundOutcome> write_in_turns(const db::PoolHandle& pool, const std::vector<PassChange>& changes, bool note,
                                       std::stop_token stop, PassTurns* turns) {
  constexpr std::size_t kTurnRows = 60;
  constexpr auto kTurnLength = std::chrono::milliseconds(8);
  constexpr auto kYieldLimit = std::chrono::milliseconds(250);
  RoundOutcome out;
  std::size_t next = 0;
  do {
    if (stop.stop_requested()) {
      out.stopped = true;
      return out;
    }
    const auto asked = Clock::now();
    TurnPhases phases;
    PhaseClock clock;
    {
      auto conn = pool->acquire_for_write_after_others(kYieldLimit);
      if (!conn) return fail(db_error(conn.error()));
      clock.start();
      auto tx = db::Transaction::begin(**conn, "BEGIN IMMEDIATE");
      if (!tx) return fail(db_error(tx.error()));
      phases.begin = clock.lap();
      for (std::size_t in_turn = 0; next < changes.size() && in_turn < kTurnRows; ++next, ++in_turn) {
        if (clock.since_start() >= kTurnLength) break;
        const PassChange& c = changes[next];
        auto r = run(**conn, "UPDATE members SET phone_hash = ?, wechat_hash = ? WHERE id = ? AND extra_profile = ?",
                     c.phone_hash, c.wechat_hash, c.id, c.profile);
        if (!r) return fail(r.error());
        out.changed += *r;
        if (*r == 0) out.moved.push_back(c.id);
        ++phases.rows;
      }
      if (note && next == changes.size() && out.moved.empty()) {
        auto r = run(**conn, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", kPhoneHashesNormalizedKey,
                     kPhoneHashesVersion);
        if (!r) return fail(r.error());
      }
      phases.updates = clock.lap();
      if (auto r = tx->commit(); !r) return fail(db_error(r.error()));
      phases.commit = clock.lap();
    }  // the turn ends as the connection goes back
    phases.give_back = clock.lap();
    clock.finish(phases);
    // The turn's pages written back beside the writes that come now (a passive checkpoint takes no
    // write lock).
    const auto checkpoint_start = Clock::now();
    std::int64_t log_pages = 0;
    if (auto conn = pool->acquire()) {
      if (auto st = (*conn)->prepare("PRAGMA wal_checkpoint(PASSIVE)"); st && st->step().value_or(false)) {
        log_pages = st->get_int(1);
      }
    }
    if (turns) turns->note(phases, clock.started() - asked, Clock::now() - checkpoint_start, log_pages);
  } while (next < changes.size());
  return out;
}

}  // namespace

// Planned before its turns, each row is written only as it was read. A row a write changed
// meanwhile may still hold an earlier form (a save that left the phone as it was keeps its
// stored hash), so it is read and planned again after the round, a few rounds at most; the
// lookups find both forms until the version is noted, which only a round without such rows does.
AppResult<std::int64_t> normalize_phone_hashes(const db::PoolHandle& pool, std::stop_token stop, PassTurns* turns) {
  constexpr int kRounds = 5;
  const auto plan_start = Clock::now();
  {
    auto conn = pool->acquire();
    if (!conn) return fail(db_error(conn.error()));
    if (phone_hashes_current(**conn)) return 0;
  }
  auto rows = read_pass_rows(pool, nullptr);
  if (!rows) return fail(rows.error());
  auto plan = plan_pass(std::move(*rows), stop);
  if (!plan) return fail(plan.error());
  if (plan->stopped) return 0;
  if (turns) turns->plan = Clock::now() - plan_start;
  CheckpointHold hold(pool);
  std::int64_t changed = 0;
  std::size_t unreadable = plan->unreadable;
  std::vector<std::int64_t> moved;
  bool stopped = false;
  for (int round = 1;; ++round) {
    auto done = write_in_turns(pool, plan->changes, unreadable == 0, stop, turns);
    if (!done) return fail(done.error());
    changed += done->changed;
    moved = std::move(done->moved);
    stopped = done->stopped;
    if (stopped || moved.empty() || round == kRounds) break;
    auto again = read_pass_rows(pool, &moved);
    if (!again) return fail(again.error());
    plan = plan_pass(std::move(*again), stop);
    if (!plan) return fail(plan.error());
    stopped = plan->stopped;
    if (stopped) break;
    unreadable += plan->unreadable;
  }
  if (changed > 0) log::info(kTarget, "[DB 生命周期] 已按规范化号码重算 {} 位客户的手机号查重索引", changed);
  if (unreadable > 0) {
    log::warn(kTarget, "[DB 生命周期] {} 位客户的手机号本机无法读取，其查重索引保持原样，下次登录再试", unreadable);
  }
  if (!stopped && !moved.empty()) {
    log::warn(kTarget, "[DB 生命周期] {} 位客户在重算期间一再被修改，其查重索引下次登录再试", moved.size());
  }
  return changed;
}

}  // namespace corvalen
