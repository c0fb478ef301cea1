#include "sync/sync_hooks/deferred.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/http.hpp"
#include "keys/field_crypto.hpp"
#include "runtime/ordered_lanes.hpp"
#include "runtime/task_owner.hpp"
#include "sync/custody.hpp"
#include "sync/sync_hooks/delivery_gates.hpp"
#include "sync/sync_hooks/outbound.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"
#include "utils/json_text.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::sync_hooks::deferred";

constexpr std::string_view kDeferSql =
    "INSERT INTO sync_deferred_events\n"
    "(event_id, sender_id, receiver_id, event_type, payload, reason, last_error, attempts, custody_gen)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?)\n"
    "ON CONFLICT(event_id) DO UPDATE SET\n"
    "attempts = sync_deferred_events.attempts + 1,\n"
    "reason = excluded.reason,\n"
    "last_error = excluded.last_error\n"
    "RETURNING attempts";

constexpr std::string_view kBumpSql =
    "UPDATE sync_deferred_events\n"
    "SET attempts = attempts + 1, reason = ?, last_error = ?\n"
    "WHERE event_id = ?\n"
    "RETURNING attempts";

constexpr std::string_view kScheduleSql =
    "UPDATE sync_deferred_events\n"
    "SET next_attempt_at = datetime('now','localtime', ?),\n"
    "quarantined_at = CASE WHEN ? THEN datetime('now','localtime') ELSE NULL END,\n"
    "claimed_at = NULL\n"
    "WHERE event_id = ?";

constexpr std::string_view kResumeSql =
    "UPDATE sync_deferred_events\n"
    "SET reason = NULL, last_error = NULL, next_attempt_at = NULL, attempts = 0,\n"
    "quarantined_at = NULL\n"
    "WHERE sender_id = ? AND reason = ?";

// A manual sync asks for what waits now: the back-off of every row that is still retried ends.
// Quarantined rows (their own retry action) and rows paused for a disabled account stay as they are.
constexpr std::string_view kMakeDueSql =
    "UPDATE sync_deferred_events\n"
    "SET next_attempt_at = NULL\n"
    "WHERE sender_id = ? AND quarantined_at IS NULL AND next_attempt_at IS NOT NULL\n"
    "AND (reason IS NULL OR reason != ?)";

constexpr std::string_view kDueCondition =
    "sender_id = ?\n"
    "AND quarantined_at IS NULL\n"
    "AND (next_attempt_at IS NULL OR next_attempt_at <= datetime('now','localtime'))";

// A gated row waits until the receipt of its handover client for its handover receiver says delivered.
constexpr std::string_view kHandoverGateFilter =
    "(awaiting_handover_uid IS NULL OR EXISTS (\n"
    "SELECT 1 FROM client_delivery_states s\n"
    "WHERE s.client_uid = sync_deferred_events.awaiting_handover_uid\n"
    "AND s.receiver_id = sync_deferred_events.awaiting_handover_receiver_id\n"
    "AND s.state = 'delivered'))";

constexpr std::string_view kAccountFilter = "(reason IS NULL OR reason != 'account_disabled')";

// A drain of some event types only, or of every type but some, binds them as one JSON array.
constexpr std::string_view kTypeFilter = "event_type IN (SELECT value FROM json_each(?))";
constexpr std::string_view kAllButTypeFilter = "event_type NOT IN (SELECT value FROM json_each(?))";

// Which rows a scope takes by their type.
enum class TypeMatch { Every, Only, AllBut };

TypeMatch type_match(const DrainScope& scope) {
  if (scope.event_types.empty()) return TypeMatch::Every;
  return scope.all_but ? TypeMatch::AllBut : TypeMatch::Only;
}

std::string_view type_filter(TypeMatch match) {
  switch (match) {
    case TypeMatch::Only:
      return kTypeFilter;
    case TypeMatch::AllBut:
      return kAllButTypeFilter;
    case TypeMatch::Every:
      break;
  }
  return "1";
}

// The claim of the next row, for every row or for the types bound last.
const std::string& claim_sql(TypeMatch match) {
  auto make = [](std::string_view types) {
    return fmt::format(
        "UPDATE sync_deferred_events\n"
        "SET claimed_at = datetime('now','localtime')\n"
        "WHERE event_id = (\n"
        "SELECT event_id FROM sync_deferred_events\n"
        "WHERE sender_id = ?\n"
        "AND quarantined_at IS NULL\n"
        "AND (next_attempt_at IS NULL OR next_attempt_at <= datetime('now','localtime'))\n"
        "AND (claimed_at IS NULL OR claimed_at <= datetime('now','localtime', ?))\n"
        "AND {}\n"
        "AND {}\n"
        "AND {}\n"
        "ORDER BY (next_attempt_at IS NULL) DESC, created_at, rowid\n"
        "LIMIT 1\n"
        ")\n"
        "RETURNING event_id, receiver_id, payload, custody_gen, event_type",
        kHandoverGateFilter, kAccountFilter, types);
  };
  static const std::string every = make(type_filter(TypeMatch::Every));
  static const std::string only = make(type_filter(TypeMatch::Only));
  static const std::string all_but = make(type_filter(TypeMatch::AllBut));
  return match == TypeMatch::Every ? every : match == TypeMatch::Only ? only : all_but;
}

// The count of the due rows, for every row or for the types bound last.
const std::string& due_count_sql(TypeMatch match) {
  auto make = [](std::string_view types) {
    return fmt::format("SELECT COUNT(*) FROM sync_deferred_events WHERE {}\nAND {}", kDueCondition, types);
  };
  static const std::string every = make(type_filter(TypeMatch::Every));
  static const std::string only = make(type_filter(TypeMatch::Only));
  static const std::string all_but = make(type_filter(TypeMatch::AllBut));
  return match == TypeMatch::Every ? every : match == TypeMatch::Only ? only : all_but;
}

constexpr std::size_t kLegacyRowsPerDrain = 50;
constexpr std::int64_t kMinClaims = 10;
constexpr std::int64_t kMaxClaims = 200;
constexpr std::size_t kSettleBatch = 50;

// Runs `f` on a connection borrowed for this one step, which only reads.
template <typename F>
auto on_connection(const db::PoolHandle& pool, F&& f) -> decltype(f(std::declval<db::Connection&>())) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  return f(**conn);
}

// The same for a step that writes: it waits for a writer's turn of the pool holding no connection,
// so that the queue's writes never keep a connection waiting for SQLite's write lock beside the
// users' writes while a reader finds none free.
template <typename F>
auto on_write_connection(const db::PoolHandle& pool, F&& f) -> decltype(f(std::declval<db::Connection&>())) {
  auto conn = pool->acquire_for_write();
  if (!conn) return std::unexpected(conn.error());
  return f(**conn);
}

// Runs a statement that writes and returns one integer column (RETURNING attempts); none when no row.
template <typename... Args>
db::DbValue<std::optional<std::int64_t>> returning_int(const db::PoolHandle& pool, std::string_view sql,
                                                       const Args&... args) {
  return on_write_connection(pool, [&](db::Connection& conn) { return conn.query_int(sql, args...); });
}

struct ClaimedRow {
  std::string event_id;
  std::int64_t receiver_id = 0;
  std::string payload;
  std::int64_t custody_gen = 0;
  std::string event_type;
};

class LeaseHolder;

// The drain runs of this process and the leases each holds. A claim is taken, and the leases no
// run holds are freed, under `mutex`, so that a take-over never frees a lease that a run has just
// taken. The lock is taken after the connection, never while waiting for one.
struct LeaseRegistry {
  std::mutex mutex;
  std::condition_variable ended;  // a holder left
  std::vector<LeaseHolder*> holders;
  std::uint64_t last_serial = 0;
};

// Never destroyed: a drain let go at the process's exit may still reach it.
LeaseRegistry& lease_registry() {
  static auto* registry = new LeaseRegistry();
  return *registry;
}

// The leases of one drain run, registered for its lifetime. Stopped by the stop of the task that
// runs it or by a take-over; while it lives, the run's relay requests break off at the stop.
class LeaseHolder {
 public:
  LeaseHolder(const db::PoolHandle& pool, std::int64_t sender_id)
      : pool_(pool),
        sender_id_(sender_id),
        task_stop_(runtime::current_stop_token(), [this] { stop_.request_stop(); }),
        relay_scope_(stop_.get_token()) {
    LeaseRegistry& r = lease_registry();
    std::lock_guard lock(r.mutex);
    serial_ = ++r.last_serial;
    r.holders.push_back(this);
  }

  // Frees what the run still holds (the row it stopped at, delivered rows whose settling failed),
  // then leaves the registry.
  ~LeaseHolder() {
    if (!held_.empty()) {
      auto freed = on_write_connection(pool_, [&](db::Connection& conn) -> db::DbResult {
        for (const auto& event_id : held_) {
          if (auto run = conn.execute("UPDATE sync_deferred_events SET claimed_at = NULL WHERE event_id = ?", event_id);
              !run)
            return run;
        }
        return {};
      });
      if (!freed) log::warn(kTarget, "[Sync] 排空结束时交还队列认领失败（sender={}），留给下一次接手: {}", sender_id_, freed.error());
    }
    LeaseRegistry& r = lease_registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.holders, this);
    r.ended.notify_all();
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  std::int64_t sender_id() const { return sender_id_; }
  std::uint64_t serial() const { return serial_; }
  bool stop_requested() const { return stop_.stop_requested(); }
  void request_stop() { stop_.request_stop(); }
  // Requested with the stop of the run: what breaks off the relay requests of its lanes.
  std::stop_token stop_token() const { return stop_.get_token(); }
  // With the registry's mutex held.
  const std::set<std::string>& held() const { return held_; }

  // The next claimable row of the scope, noted as held.
  db::DbValue<std::optional<ClaimedRow>> claim_next(const DrainScope& scope, const std::string& types_json) {
    const TypeMatch match = type_match(scope);
    return on_write_connection(pool_, [&](db::Connection& conn) -> db::DbValue<std::optional<ClaimedRow>> {
      std::lock_guard lock(lease_registry().mutex);
      auto st = conn.prepare(claim_sql(match));
      if (!st) return std::unexpected(st.error());
      st->bind_all(sender_id_, fmt::format("-{} seconds", kClaimLeaseSeconds));
      if (match != TypeMatch::Every) st->bind(3, types_json);
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::optional<ClaimedRow>{};
      ClaimedRow claimed{st->get_text(0), st->get_int(1), st->get_text(2), st->get_int(3), st->get_text(4)};
      // RETURNING rows are produced before the statement completes; finish it so the claim is written.
      if (auto rest = st->run(); !rest) return std::unexpected(rest.error());
      held_.insert(claimed.event_id);
      return std::optional<ClaimedRow>{std::move(claimed)};
    });
  }

  // The row's lease is no longer the run's: given up with its outcome (rescheduled or deleted), or
  // left to run out.
  void let_go(const std::string& event_id) {
    std::lock_guard lock(lease_registry().mutex);
    held_.erase(event_id);
  }

 private:
  db::PoolHandle pool_;
  const std::int64_t sender_id_;
  std::uint64_t serial_ = 0;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> task_stop_;
  RelayStopScope relay_scope_;
  std::set<std::string> held_;  // guarded by the registry's mutex
};

// Re-encrypts up to kLegacyRowsPerDrain payloads stored in plain by an older version, of every sender.
void reencrypt_legacy_rows(const db::PoolHandle& pool) {
  std::size_t rewritten = 0;
  // Read first: nearly always there is nothing to rewrite, and the drain takes no writer's turn for it.
  auto rows = on_connection(pool, [&](db::Connection& conn) -> db::DbValue<std::vector<std::pair<std::string, std::string>>> {
    std::vector<std::pair<std::string, std::string>> found;
    auto st = conn.prepare("SELECT event_id, payload FROM sync_deferred_events WHERE payload NOT LIKE ? LIMIT 50");
    if (!st) return std::unexpected(fmt::format("捞取存量队列行失败: {}", st.error()));
    st->bind_all(std::string(crypto::kQueuePrefix) + "%");
    while (found.size() < kLegacyRowsPerDrain) {
      auto row = st->step();
      if (!row) return std::unexpected(fmt::format("捞取存量队列行失败: {}", row.error()));
      if (!*row) break;
      found.emplace_back(st->get_text(0), st->get_text(1));
    }
    return found;
  });
  auto result = [&]() -> std::expected<void, std::string> {
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return {};
    return on_write_connection(pool, [&](db::Connection& conn) -> std::expected<void, std::string> {
      for (const auto& [event_id, payload] : *rows) {
        auto sealed = crypto::encrypt_queue_payload(payload);
        if (!sealed) return std::unexpected(sealed.error());
        // Only a row still holding the payload read: one settled or rewritten meanwhile is left as it is.
        if (auto updated = conn.execute("UPDATE sync_deferred_events SET payload = ? WHERE event_id = ? AND payload = ?",
                                        *sealed, event_id, payload);
            !updated)
          return std::unexpected(fmt::format("回写加密后的队列载荷失败（{}）: {}", event_id, updated.error()));
        rewritten += static_cast<std::size_t>(conn.changes());
      }
      return {};
    });
  }();
  if (!result)
    log::warn(kTarget, "[Sync] 存量队列载荷加密失败（下一轮重试）: {}", result.error());
  else if (rewritten > 0)
    log::info(kTarget, "[Sync] 已把 {} 行存量队列载荷加密落盘", rewritten);
}

std::string local_owner_text(const std::optional<std::int64_t>& owner) {
  return owner ? fmt::format("Some({})", *owner) : std::string("None");
}

// One statement over the sender's rows bound with the sender and the account_disabled code; the
// number of rows changed, 0 after a failure, logged as "[Sync] {failure}（sender={}）：{}".
std::uint64_t change_paused_or_waiting_rows(const db::PoolHandle& pool, std::string_view sql, std::int64_t sender_id,
                                            std::string_view failure) {
  auto changed = on_write_connection(pool, [&](db::Connection& conn) -> db::DbValue<std::uint64_t> {
    if (auto run = conn.execute(sql, sender_id, defer_reason_code(DeferReason::AccountDisabled)); !run)
      return std::unexpected(run.error());
    return static_cast<std::uint64_t>(conn.changes());
  });
  if (!changed) {
    log::warn(kTarget, "[Sync] {}（sender={}）：{}", failure, sender_id, changed.error());
    return 0;
  }
  return *changed;
}

}  // namespace

RetrySchedule deferred_retry_schedule(std::string_view event_id, std::int64_t attempts) {
  std::int64_t a = attempts < 2 ? 1 : attempts;
  std::int64_t shift = std::min<std::int64_t>(std::min<std::int64_t>(a, 32) - 1, 20);
  std::int64_t base = std::min<std::int64_t>(std::int64_t{60} << shift, 3600);
  auto digest = crypto::sha256(crypto::as_bytes(event_id));
  std::uint32_t h = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                    (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  std::int64_t pct = static_cast<std::int64_t>(h % 41) - 20;
  std::int64_t delay = std::clamp<std::int64_t>(base + base * pct / 100, 1, 7200);
  return RetrySchedule{delay, attempts >= kQuarantineAttempts};
}

void schedule_deferred_retry(const db::PoolHandle& pool, std::string_view event_id, std::int64_t attempts,
                             DeferReason reason) {
  auto schedule = deferred_retry_schedule(event_id, attempts);
  // A receiver that has never signed in is no failure of the row: it waits, at the longest back-off,
  // for her first login instead of being set aside where nothing would retry it after that login.
  if (reason == DeferReason::PeerUnregistered) schedule.quarantine = false;
  auto written = on_write_connection(pool, [&](db::Connection& conn) {
    return conn.execute(kScheduleSql, fmt::format("+{} seconds", schedule.delay_seconds), schedule.quarantine,
                        event_id);
  });
  if (!written) log::warn(kTarget, "[Sync] 排下一次重试时间失败（{}）: {}", event_id, written.error());
  if (schedule.quarantine)
    log::error(kTarget, "[Sync] 事件 {} 连续失败 {} 次（{}），已转入隔离不再重试: {}", event_id, attempts,
               defer_reason_code(reason), defer_reason_user_text(reason));
  else
    log::warn(kTarget, "[Sync] 事件 {} 投递失败（{}，第 {} 次），{} 秒后重试: {}", event_id, defer_reason_code(reason), attempts,
              schedule.delay_seconds, defer_reason_user_text(reason));
}

void bump_deferred_attempts(const db::PoolHandle& pool, std::string_view event_id, DeferReason reason,
                            std::string_view last_error) {
  auto attempts = returning_int(pool, kBumpSql, defer_reason_code(reason), last_error, event_id);
  if (!attempts) {
    log::warn(kTarget, "[Sync] 重排事件失败（{}）: {}", event_id, attempts.error());
    return;
  }
  if (!*attempts) {
    log::warn(kTarget, "[Sync] 重排事件失败（{}）: 队列里已经没有这一行", event_id);
    return;
  }
  schedule_deferred_retry(pool, event_id, **attempts, reason);
}

void defer_event(const db::PoolHandle& pool, const SyncEvent& event, std::int64_t receiver_id, std::string_view payload,
                 DeferReason reason, std::string_view last_error) {
  auto sealed = crypto::encrypt_queue_payload(payload);
  if (!sealed) {
    log::warn(kTarget, "[Sync] 队列载荷加密失败，不落明文，本行不入队（{}）: {}", event.event_id, sealed.error());
    return;
  }
  std::int64_t custody_gen = 0;
  if (auto client_uid = payload_subject_client_uid(json_text::parse_or_discarded(payload))) {
    auto generation =
        on_connection(pool, [&](db::Connection& conn) { return read_client_backfill_version(conn, *client_uid); });
    if (!generation) {
      // A row created with generation 0 would be voided as stale once the client has a mark; an
      // unreadable generation therefore only updates the row the enqueue wrote, never creates one.
      log::warn(kTarget, "[Sync] 暂存被推迟的事件失败（{}）: 读取客户 {} 的归属世代失败，只更新已在队的行: {}", event.event_id,
                *client_uid, generation.error());
      bump_deferred_attempts(pool, event.event_id, reason, last_error);
      return;
    }
    custody_gen = *generation;
  }
  auto attempts = returning_int(pool, kDeferSql, event.event_id, event.sender_id, receiver_id, event.event_type,
                                *sealed, defer_reason_code(reason), last_error, custody_gen);
  if (!attempts) {
    log::warn(kTarget, "[Sync] 暂存被推迟的事件失败（{}）: {}", event.event_id, attempts.error());
    return;
  }
  if (!*attempts) {
    log::warn(kTarget, "[Sync] 暂存被推迟的事件失败（{}）: 写入没有返回行", event.event_id);
    return;
  }
  schedule_deferred_retry(pool, event.event_id, **attempts, reason);
}

void delete_delivered_deferred_event(const db::PoolHandle& pool, std::string_view event_id) {
  auto conn = pool->acquire_for_write();
  if (!conn) {
    log::warn(kTarget, "[Sync] 删除已送达的暂存事件失败（{}）: {}", event_id, conn.error());
    return;
  }
  delete_delivered_deferred_event(**conn, event_id);
}

void delete_delivered_deferred_event(db::Connection& conn, std::string_view event_id) {
  auto deleted = conn.execute("DELETE FROM sync_deferred_events WHERE event_id = ?", event_id);
  if (!deleted) log::warn(kTarget, "[Sync] 删除已送达的暂存事件失败（{}）: {}", event_id, deleted.error());
}

std::uint64_t resume_account_disabled_rows(const db::PoolHandle& pool, std::int64_t sender_id) {
  return change_paused_or_waiting_rows(pool, kResumeSql, sender_id, "恢复被停用暂停的队列行失败");
}

std::uint64_t release_rows_awaiting_sign_in(const db::PoolHandle& pool, std::int64_t sender_id) {
  auto changed = on_write_connection(pool, [&](db::Connection& conn) -> db::DbValue<std::uint64_t> {
    if (auto run = conn.execute("UPDATE sync_deferred_events SET quarantined_at = NULL\n"
                                "WHERE sender_id = ? AND reason = ? AND quarantined_at IS NOT NULL",
                                sender_id, defer_reason_code(DeferReason::PeerUnregistered));
        !run)
      return std::unexpected(run.error());
    return static_cast<std::uint64_t>(conn.changes());
  });
  if (!changed) {
    log::warn(kTarget, "[Sync] 放回等待对方首次登录的队列行失败（sender={}）：{}", sender_id, changed.error());
    return 0;
  }
  return *changed;
}

std::uint64_t make_waiting_rows_due(const db::PoolHandle& pool, std::int64_t sender_id) {
  return change_paused_or_waiting_rows(pool, kMakeDueSql, sender_id, "把待重试的队列行提前失败");
}

namespace {

// When this process began, in the form of the claim times: a lease taken before it belongs to a
// process that has ended. Set while the program's statics are built, before any claim is taken.
const std::string kProcessStartedAt = timefmt::local_db_time();

}  // namespace

std::uint64_t take_over_queue_leases(const db::PoolHandle& pool, std::int64_t sender_id,
                                     std::chrono::milliseconds wait) {
  LeaseRegistry& r = lease_registry();
  {
    std::unique_lock lock(r.mutex);
    std::vector<std::uint64_t> stopped;
    for (LeaseHolder* holder : r.holders) {
      if (holder->sender_id() != sender_id) continue;
      holder->request_stop();
      stopped.push_back(holder->serial());
    }
    if (!stopped.empty()) {
      log::info(kTarget, "[Sync] 接手队列：叫停 {} 个仍持有 sender={} 认领的排空", stopped.size(), sender_id);
      const bool all_ended = r.ended.wait_for(lock, wait, [&] {
        return std::none_of(r.holders.begin(), r.holders.end(), [&](const LeaseHolder* holder) {
          return std::find(stopped.begin(), stopped.end(), holder->serial()) != stopped.end();
        });
      });
      if (!all_ended)
        log::warn(kTarget, "[Sync] 接手队列：有排空 {} ms 内没有停下，它持有的行留给它", wait.count());
    }
  }
  // A run that ended has freed its rows; what is still leased and held by no run is freed here.
  auto freed = on_write_connection(pool, [&](db::Connection& conn) -> db::DbValue<std::uint64_t> {
    std::lock_guard lock(r.mutex);
    std::vector<std::string> leased;
    {
      auto st = conn.prepare("SELECT event_id FROM sync_deferred_events WHERE sender_id = ? AND claimed_at IS NOT NULL");
      if (!st) return std::unexpected(st.error());
      st->bind_all(sender_id);
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        leased.push_back(st->get_text(0));
      }
    }
    std::uint64_t count = 0;
    for (const auto& event_id : leased) {
      const bool held = std::any_of(r.holders.begin(), r.holders.end(),
                                    [&](const LeaseHolder* holder) { return holder->held().contains(event_id); });
      if (held) continue;
      if (auto run = conn.execute("UPDATE sync_deferred_events SET claimed_at = NULL WHERE event_id = ?", event_id);
          !run)
        return std::unexpected(run.error());
      count += static_cast<std::uint64_t>(conn.changes());
    }
    return count;
  });
  if (!freed) {
    log::warn(kTarget, "[Sync] 接手队列：释放无人持有的认领失败（sender={}）: {}", sender_id, freed.error());
    return 0;
  }
  if (*freed > 0) log::info(kTarget, "[Sync] 接手队列：释放 {} 条无人持有的认领（sender={}）", *freed, sender_id);
  return *freed;
}

std::uint64_t release_claims_of_ended_processes(const db::PoolHandle& pool, std::int64_t sender_id) {
  auto changed = on_write_connection(pool, [&](db::Connection& conn) -> db::DbValue<std::uint64_t> {
    if (auto run = conn.execute("UPDATE sync_deferred_events SET claimed_at = NULL\n"
                                "WHERE sender_id = ? AND claimed_at IS NOT NULL AND claimed_at <= ?",
                                sender_id, kProcessStartedAt);
        !run)
      return std::unexpected(run.error());
    return static_cast<std::uint64_t>(conn.changes());
  });
  if (!changed) {
    log::warn(kTarget, "[Sync] 释放上次运行留下的队列认领失败（sender={}）: {}", sender_id, changed.error());
    return 0;
  }
  return *changed;
}

namespace {

// One run of drain_outbound_queue over the due rows of one sender, in its steps: take the next row
// (claimed, its payload opened), judge whether its receiver may still have it, seal and send it,
// and record the outcome: delivered rows settled a batch at a time, a failed one settled with its
// receipt and put back to be tried again after its back-off. The run's thread claims the rows; the
// rest of a row's steps run in the scope's lanes (runtime::OrderedLanes, keyed by the row's
// client), so that with several lanes several uploads are on their way while the rows of one
// client still go one after another, in the order they were claimed.
class DrainRun {
 public:
  DrainRun(std::chrono::nanoseconds budget, const db::PoolHandle& pool, std::int64_t sender_id,
           const DrainScope& scope, std::string types_json, std::int64_t due)
      : budget_(budget),
        pool_(pool),
        sender_id_(sender_id),
        scope_(scope),
        types_json_(std::move(types_json)),
        leases_(pool, sender_id),
        started_(std::chrono::steady_clock::now()),
        edges_(ownership_edge_recheck(pool, sender_id)),
        claims_left_(std::clamp<std::int64_t>(due, kMinClaims, kMaxClaims)) {}

  DrainSummary run() {
    if (edges_.known) summary_.revoked += void_revoked_receiver_rows(pool_, sender_id_, edges_);
    {
      // Each lane may hold a few rows beyond the one on its way, so that the next is there at once.
      Lanes lanes("outbound_drain_lane", scope_.lanes, scope_.lanes * kRowsAheadPerLane,
                  [this](Claimed& claimed, LaneKeys& keys) { deliver(claimed, keys); });
      claim_rows(lanes);
      lanes.finish();
    }
    settle_delivered();
    summary_.claims_used_up = claims_left_ == 0;
    if (leases_.stop_requested())
      log::info(kTarget, "[Sync] 暂存队列排空被叫停（手动同步接手或账号任务停止），未送出的行留在队列（sender={}）", sender_id_);

    if (summary_.delivered > 0 || summary_.failed > 0 || summary_.revoked > 0)
      log::info(kTarget, "[Sync] 暂存队列排空: 送达 {} 条、仍推迟 {} 条、失败 {} 条、撤销 {} 条、待定 {} 条", summary_.delivered,
                summary_.still_deferred, summary_.failed, summary_.revoked, summary_.pending);
    return summary_;
  }

 private:
  // A claimed row with its payload opened, on its way through a lane.
  struct Claimed {
    ClaimedRow row;
    std::string plaintext;
    nlohmann::json event;  // the plaintext parsed (discarded when not JSON)
  };
  // What one lane keeps between its rows: the sender's keys its seals read once, and the scope that
  // breaks its relay requests off at the run's stop. The receivers' keys are the run's (receivers_).
  struct LaneKeys {
    OwnKeyCache own;
    std::optional<RelayStopScope> relay_stop;
  };
  using Lanes = runtime::OrderedLanes<std::string, Claimed, LaneKeys>;

  // Why a claimed row is not worked on: the run ends, or the row is passed by (and let go).
  enum class Taken { Stop, Passed };

  // Whether the run takes no further row: stopped, or its budget spent.
  bool halted() const { return halted_.load() || leases_.stop_requested(); }

  // Claims rows and hands each to the lane of its client until the run ends.
  void claim_rows(Lanes& lanes) {
    while (claims_left_ > 0 && !halted()) {
      const std::uint64_t seen = lanes.done();
      auto claimed = leases_.claim_next(scope_, types_json_);
      if (!claimed) {
        log::warn(kTarget, "[Sync] 认领队列行失败（sender={}），本轮提前收手: {}", sender_id_, claimed.error());
        return;
      }
      if (!*claimed) {
        // Rows on their way may end as others become claimable: a row held back by its handover
        // client's receipt may become due once the delivered rows are settled, so the claim is
        // tried again after the next row is done, and after the settling.
        if (!lanes.idle()) {
          lanes.wait_done_past(seen);
          continue;
        }
        if (!has_delivered()) return;
        settle_delivered();
        continue;
      }
      auto plaintext = open_payload(**claimed);
      if (!plaintext) {
        if (plaintext.error() == Taken::Stop) return;
        continue;
      }
      --claims_left_;
      nlohmann::json event = json_text::parse_or_discarded(*plaintext);
      std::string lane_key = payload_subject_client_uid(event).value_or(std::string());
      if (!lanes.hand(std::move(lane_key), Claimed{std::move(**claimed), std::move(*plaintext), std::move(event)}))
        return;
    }
  }

  // A row's steps after its claim, in its lane. A row the run no longer works on (stopped, or its
  // budget spent) stays as it is, its lease freed at the run's end.
  void deliver(Claimed& claimed, LaneKeys& lane) {
    if (halted()) return;
    if (!lane.relay_stop) lane.relay_stop.emplace(leases_.stop_token());
    if (!may_deliver(claimed.row, claimed.plaintext, claimed.event)) return;
    if (!seal_and_send(claimed.row, claimed.plaintext, std::move(claimed.event), lane.own) || budget_spent())
      halted_.store(true);
  }

  // The claimed row's payload, opened with the master key. A payload that cannot be opened here is
  // backed off as undecodable; a key that is not there yet ends the run.
  std::expected<std::string, Taken> open_payload(const ClaimedRow& row) {
    auto plaintext = crypto::decrypt_queue_payload(row.payload);
    if (plaintext) return std::move(*plaintext);
    if (plaintext.error().kind == crypto::QueueDecryptError::Kind::KeyUnavailable) {
      log::warn(kTarget, "[Sync] 主密钥暂不可用，本轮停止排空（{}）: {}", row.event_id, plaintext.error().message);
      return std::unexpected(Taken::Stop);
    }
    log::warn(kTarget, "[Sync] 队列载荷解不开（{}），按不可解出队: {}", row.event_id, plaintext.error().message);
    bump_deferred_attempts(pool_, row.event_id, DeferReason::UndecodablePayload,
                           fmt::format("队列载荷在本机解不开: {}", plaintext.error().message));
    leases_.let_go(row.event_id);
    return std::unexpected(Taken::Passed);
  }

  // Whether the row's receiver may still have it (`event`: its parsed payload). A row the receiver
  // is no longer entitled to leaves the queue for good with a failed receipt; one that cannot be
  // judged now keeps its lease past the run, so that the next runs pass it by until the lease runs
  // out (or a manual sync takes it over).
  bool may_deliver(const ClaimedRow& row, const std::string& plaintext, const nlohmann::json& event) {
    auto leave_for_later = [&] {
      log_delivery_outcome(row.event_id, row.receiver_id, "authorize", "unknown", std::nullopt);
      leases_.let_go(row.event_id);
      count(&DrainSummary::pending);
    };
    auto revoke = [&](DeferReason reason, std::string_view result, std::optional<DeferReason> logged_reason) {
      settle_delivered();
      delete_delivered_deferred_event(pool_, row.event_id);
      leases_.let_go(row.event_id);
      record_delivery_receipt(pool_, plaintext, row.event_id, sender_id_, row.receiver_id, DeliveryState::Failed, reason);
      log_delivery_outcome(row.event_id, row.receiver_id, "authorize", result, logged_reason);
      count(&DrainSummary::revoked);
    };
    if (!edges_.known) {
      leave_for_later();
      return false;
    }
    if (!receiver_on_edges(edges_, row.receiver_id)) {
      log::error(kTarget, "[Security] 事件 {} 的归属边已撤销（收件人 {} 不再是 {} 的下级或上级），丢弃且不再重试", row.event_id,
                 row.receiver_id, sender_id_);
      revoke(DeferReason::NoRecipient, "failed", DeferReason::NoRecipient);
      return false;
    }
    auto verdict = check_event_custody(pool_, event, row.custody_gen);
    if (const auto* stale = std::get_if<CustodyStale>(&verdict)) {
      log::error(kTarget, "[Security] 事件 {} 的载荷归属已过期（客户 {} 声称属于 {}，本机记录为 {}），不再投递给 {}", row.event_id,
                 stale->client_uid, stale->claimed_owner, local_owner_text(stale->local_owner), row.receiver_id);
      revoke(DeferReason::CustodyStale, "stale", std::nullopt);
      return false;
    }
    if (std::holds_alternative<CustodyUndetermined>(verdict)) {
      leave_for_later();
      return false;
    }
    // A work-order copy names no owner: its receiver is judged by who holds its clients now (the
    // gate logs why it goes no further).
    verdict = check_work_order_receiver(pool_, event, sender_id_, row.receiver_id);
    if (std::holds_alternative<CustodyStale>(verdict)) {
      revoke(DeferReason::CustodyStale, "stale", std::nullopt);
      return false;
    }
    if (std::holds_alternative<CustodyUndetermined>(verdict)) {
      leave_for_later();
      return false;
    }
    return true;
  }

  // Seals the row for its receiver and uploads it, then records the outcome. False when the run
  // stops here.
  bool seal_and_send(const ClaimedRow& row, const std::string& plaintext, nlohmann::json event, OwnKeyCache& own) {
    auto sealed = encrypt_and_sign_event(pool_, plaintext, receivers_, own, sender_id_, row.receiver_id);
    if (!sealed) {
      auto failure = classify_seal_failure(sealed.error());
      if (!settle_failure(row, plaintext, failure, sealed.error().message)) return false;
      count(failure.reason == DeferReason::KeyRotation ? &DrainSummary::still_deferred : &DrainSummary::failed);
    } else if (auto uploaded =
                   upload_encrypted_event(row.event_id, sender_id_, row.receiver_id, sealed->blob, sealed->signature, 1);
               !uploaded) {
      if (!settle_failure(row, plaintext, {"upload", upload_failure_reason(uploaded.error().kind)},
                          uploaded.error().message))
        return false;
      count(&DrainSummary::failed);
    } else {
      bool batch_full = false;
      {
        std::lock_guard lock(settling_);
        delivered_.push_back({row.event_id, std::move(event), row.receiver_id});
        delivered_types_.push_back(row.event_type);
        ++summary_.delivered;
        batch_full = delivered_.size() >= kSettleBatch;
      }
      if (batch_full) settle_delivered();
    }
    return true;
  }

  void count(std::uint64_t DrainSummary::*counter) {
    std::lock_guard lock(settling_);
    ++(summary_.*counter);
  }

  bool has_delivered() {
    std::lock_guard lock(settling_);
    return !delivered_.empty();
  }

  // Delivered rows are settled kSettleBatch at a time: one transaction writes the pages of the
  // queue, the ledger and the receipts once for all of them. Until then they stay claimed. A
  // client's receipt is the last outcome written for it, so the batch is settled before any other
  // outcome of a row is written; the transaction runs under `settling_`, so that a lane that
  // writes another outcome next finds the earlier rows of its client settled, whoever settles them.
  void settle_delivered() {
    std::vector<DeliveredEvent> batch;
    std::vector<std::string> types;
    {
      std::lock_guard lock(settling_);
      if (delivered_.empty()) return;
      batch.swap(delivered_);
      types.swap(delivered_types_);
      settle_delivered_events(pool_, batch, sender_id_);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) tell(batch[i].event_id, types[i], batch[i].receiver_id, std::nullopt);
  }

  // A failed step: the row's receipt and its next attempt after the back-off. A failed step of a
  // stopped run is the stop (a request broken off), not the row's fault: the row stays as it was,
  // for whoever takes it next, and the run ends (false).
  bool settle_failure(const ClaimedRow& row, const std::string& plaintext, DeliveryFailure failure,
                      const std::string& error) {
    if (leases_.stop_requested()) return false;
    settle_delivered();
    auto bump = [&](DeferReason reason, std::string_view text) {
      bump_deferred_attempts(pool_, row.event_id, reason, text);
    };
    settle_failed_delivery(pool_, row.event_id, plaintext, sender_id_, row.receiver_id, failure, error, bump);
    leases_.let_go(row.event_id);
    tell(row.event_id, row.event_type, row.receiver_id, error);
    return true;
  }

  bool budget_spent() {
    if (std::chrono::steady_clock::now() - started_ < budget_) return false;
    if (halted_.exchange(true)) return true;
    DrainSummary so_far;
    {
      std::lock_guard lock(settling_);
      so_far = summary_;
    }
    log::warn(kTarget, "[Sync] 暂存队列排空超过 {} 预算，本轮提前收手（已送达 {} 条、仍推迟 {} 条、失败 {} 条），余下等下一轮",
              fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(budget_).count()), so_far.delivered,
              so_far.still_deferred, so_far.failed);
    return true;
  }

  void tell(const std::string& event_id, const std::string& event_type, std::int64_t receiver_id,
            std::optional<std::string_view> error) {
    if (scope_.on_attempt) scope_.on_attempt(DrainAttempt{event_id, event_type, receiver_id, error});
  }

  // Rows a lane may hold claimed beyond the one it works on.
  static constexpr std::size_t kRowsAheadPerLane = 4;

  const std::chrono::nanoseconds budget_;
  const db::PoolHandle& pool_;
  const std::int64_t sender_id_;
  const DrainScope& scope_;
  const std::string types_json_;
  LeaseHolder leases_;
  const std::chrono::steady_clock::time_point started_;
  const OwnershipEdges edges_;
  std::int64_t claims_left_;  // the claiming thread's
  std::atomic<bool> halted_{false};
  SharedReceiverKeys receivers_;  // fetched once per receiver for the whole run, whichever lane seals first
  std::mutex settling_;  // the summary, the batch of delivered rows and its settling
  DrainSummary summary_;
  std::vector<DeliveredEvent> delivered_;
  std::vector<std::string> delivered_types_;
};

}  // namespace

std::expected<DrainSummary, std::string> drain_outbound_queue(std::chrono::nanoseconds budget,
                                                              const db::PoolHandle& pool, std::int64_t sender_id,
                                                              const DrainScope& scope) {
  reencrypt_legacy_rows(pool);
  const TypeMatch match = type_match(scope);
  std::string types_json = match == TypeMatch::Every ? std::string() : nlohmann::json(scope.event_types).dump();
  auto due = on_connection(pool, [&](db::Connection& conn) {
    return match == TypeMatch::Every ? conn.query_int(due_count_sql(match), sender_id)
                                     : conn.query_int(due_count_sql(match), sender_id, types_json);
  });
  if (!due) return std::unexpected(fmt::format("读取暂存队列失败: {}", due.error()));
  return DrainRun(budget, pool, sender_id, scope, std::move(types_json), due->value_or(0)).run();
}

}  // namespace corvalen::sync
