/*
 * Carries the re-reading of restored contacts from a mark in the settings table to a status the
 * page can show. A login, a retry or the page's own request leads to a reseal; its report becomes
 * a Status, which settle stores in or clears from the settings row before publish puts it in the
 * cell and emits it. The background run repeats this only when the cloud's limit was the reason,
 * pausing between attempts. The cell's mutex is held for short moments, the reseal mutex for a
 * whole reseal. A login goes through start_restored_contacts_recovery first, which clears the
 * status left in the cell.
 */
#include "commands/cloud_salt/restored_contacts.hpp"

#include <chrono>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "commands/cloud_salt/salt_disk_cache.hpp"
#include "domain/identity.hpp"
#include "domain/salt.hpp"
#include "runtime/pause_clock.hpp"
#include "runtime/task_owner.hpp"
#include "utils/json_text.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kLog = "corvalen::commands::cloud_salt::restored_contacts";

using Status = RestoredContactsStatus;
using State = Status::State;
using Reason = Status::Reason;

// The cloud allows three recoveries an hour per account: a refusal that names no wait is tried
// again once the hour has surely passed.
constexpr std::chrono::seconds kRateLimitWait{3600};

// These names are stored in the settings row as well as sent to the page. Renaming one makes an
// older row unreadable to from_text, and read_mark then takes that row as pending.
constexpr std::pair<State, std::string_view> kStateNames[] = {
    {State::None, "none"}, {State::Pending, "pending"}, {State::Running, "running"},
    {State::Done, "done"}, {State::Failed, "failed"}};
// Reason::None has no entry: to_json writes null for it, and from_text falls back to it.
constexpr std::pair<Reason, std::string_view> kReasonNames[] = {
    {Reason::NoEscrow, "no_escrow"}, {Reason::RateLimited, "rate_limited"}, {Reason::Unavailable, "unavailable"}};

template <typename E, std::size_t N>
std::string_view name_of(const std::pair<E, std::string_view> (&names)[N], E value) {
  for (const auto& [v, name] : names) {
    if (v == value) return name;
  }
  return {};
}
template <typename E, std::size_t N>
std::optional<E> value_of(const std::pair<E, std::string_view> (&names)[N], std::string_view name) {
  for (const auto& [v, n] : names) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// The run's state: which account it belongs to, whether a run is under way, the latest status it
// gave in this login, and the wake-up of a retry (`wake`, and the pause it cuts short).
struct Cell {
  std::mutex mutex;
  std::int64_t account = 0;
  // Set by spawn_run before the task exists, cleared when run_recovery returns or when the spawn
  // is refused.
  bool running = false;
  // Remembers a retry that arrives while the run is not pausing, so that the next pause is skipped
  // instead of the request being lost.
  bool wake = false;
  // Points at a local of pause_for, which sets and clears it under the mutex; it must not be used
  // without that lock.
  std::stop_source* pausing = nullptr;
  // Empty until the first publish of a login; status_for reads the mark until then.
  std::optional<Status> current;
};
Cell& cell() {
  static Cell c;
  return c;
}
// Held around each reseal, so that the background run and the page's own never run at once.
std::mutex& reseal_mutex() {
  // Kept apart from the cell's mutex so that a status query need not wait for a reseal to end.
  static std::mutex m;
  return m;
}

Status with_state(State state, Reason reason = Reason::None) {
  Status s;
  s.state = state;
  s.reason = reason;
  return s;
}

Status status_of(const ResealRestoredReport& report, timefmt::Clock::time_point now) {
  Status s;
  s.resealed = report.resealed;
  s.still_unreadable = report.still_unreadable;
  s.reindexed = report.reindexed;
  using Outcome = ResealRestoredReport::Outcome;
  switch (report.outcome) {
    case Outcome::Resealed:
      // A reseal that leaves values unread counts as failed although it made progress: 12 resealed
      // with 3 still unreadable gives failed, no_escrow and the counts 12 and 3.
      s.state = report.still_unreadable == 0 ? State::Done : State::Failed;
      if (report.still_unreadable > 0) s.reason = Reason::NoEscrow;
      break;
    case Outcome::NoEscrow:
    case Outcome::EscrowIsThisInstallation:
      s.state = State::Failed;
      s.reason = Reason::NoEscrow;
      break;
    case Outcome::RateLimited:
      s.state = State::Failed;
      s.reason = Reason::RateLimited;
      // Without a wait from the cloud the full hour is taken: a refusal at 10:00:00Z gives a
      // retry_at of 11:00:00Z.
      s.retry_at = timefmt::rfc3339_utc_seconds(now + report.retry_after.value_or(kRateLimitWait));
      break;
  }
  return s;
}

// Tells three cases apart: an error when the database cannot be read, an empty optional when no
// row marks it, and a status when one does.
AppResult<std::optional<Status>> read_mark(const db::PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  auto text = (*conn)->query_text("SELECT value FROM settings WHERE key = ?", kRestoredContactsKey);
  if (!text) return fail(AppError::database(text.error()));
  if (!*text) return std::optional<Status>();
  // A mark of another shape still marks the database.
  return std::optional<Status>(Status::from_text(**text).value_or(with_state(State::Pending)));
}

// The mark after a run: gone once every value is read, else the run's status.
void settle(const db::PoolHandle& pool, const Status& status) {
  // A failed write is only logged. The row then keeps its earlier text, so a finished run whose
  // delete failed is repeated at the next login.
  auto conn = pool->acquire();
  db::DbResult written = !conn ? db::DbResult(std::unexpected(conn.error()))
                         : status.state == State::Done
                             ? (*conn)->execute("DELETE FROM settings WHERE key = ?", kRestoredContactsKey)
                             : (*conn)->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
                                                kRestoredContactsKey, status.to_json().dump());
  if (!written) log::warn(kLog, "[CVDB] 恢复联系方式的进度未能写入: {}", written.error());
}

// The status becomes the account's current one and reaches the page.
void publish(AppHandle& app, std::int64_t account, const Status& status) {
  {
    std::lock_guard lock(cell().mutex);
    // A run that ends after another account was installed in the cell must neither overwrite that
    // account's status nor send it an event.
    if (cell().account != account) return;
    cell().current = status;
    // The attempt now starting answers any retry asked for before it. Left set, the flag would
    // also cancel the pause after this attempt.
    if (status.state == State::Running) cell().wake = false;
  }
  // Emitted after the lock is released, so that the cell is not held while the event is delivered.
  app.emit(kRestoredContactsEvent, nlohmann::json(status.to_json()));
}

// Waits `length` on the pause clock, cut short by a retry's wake-up or the stop; false on the stop.
bool pause_for(std::stop_token stop, std::chrono::steady_clock::duration length) {
  std::stop_source cut;
  {
    std::lock_guard lock(cell().mutex);
    // A retry that came before this pause was registered had no source to stop, so its flag is
    // honoured here.
    if (cell().wake) length = {};
    cell().pausing = &cut;
  }
  {
    // Forwards the logout's stop to `cut`, so that the wait has a single token to watch. The
    // callback is gone at the end of this block, before `cut` is destroyed.
    std::stop_callback on_stop(stop, [&] { cut.request_stop(); });
    if (length > std::chrono::steady_clock::duration::zero()) runtime::pause_clock().wait(length, cut.get_token());
  }
  std::lock_guard lock(cell().mutex);
  // Cleared under the lock while `cut` still exists, so wake_run cannot reach a destroyed source.
  cell().pausing = nullptr;
  cell().wake = false;
  // An elapsed wait and one ended by a retry both give true, and the caller goes on with an
  // attempt.
  return !stop.stop_requested();
}

// Wakes the background run: a pause of it ends now, and one it is about to begin does not wait.
// Called with the cell's mutex held.
void wake_run() {
  cell().wake = true;
  if (cell().pausing) cell().pausing->request_stop();
}

AppResult<ResealRestoredReport> reseal_one_at_a_time(const db::PoolHandle& pool, const std::string& token) {
  // The second caller blocks here until the first reseal ends, then works on what that one left.
  std::lock_guard lock(reseal_mutex());
  return reseal_restored_contacts(pool, token);
}

Status unavailable(const AppError& error) {
  log::warn(kLog, "[CVDB] 从另一台电脑恢复的联系方式本次未能读取（下次登录或重试时再试）: {}", error.to_string());
  return with_state(State::Failed, Reason::Unavailable);
}

// The background run. `first_wait`: a limit the page's own run met, waited out before the first
// attempt.
void run_recovery(AppHandle& app, db::PoolHandle pool, std::int64_t account, std::stop_token stop,
                  std::optional<std::chrono::steady_clock::time_point> first_wait) {
  // Clears the flag on every way out of the run, early returns included; otherwise spawn_run would
  // refuse all later runs.
  struct Ended {
    ~Ended() {
      std::lock_guard lock(cell().mutex);
      cell().running = false;
    }
  } ended;
  // A deadline already passed gives a negative length, which pause_for does not wait for.
  if (first_wait && !pause_for(stop, *first_wait - std::chrono::steady_clock::now())) return;
  for (;;) {
    // A mark the page's own run removed meanwhile leaves nothing to do.
    auto mark = read_mark(pool);
    if (!mark) log::warn(kLog, "[CVDB] 读取恢复联系方式的标记失败，本次不再读取: {}", mark.error().to_string());
    if (!mark || !*mark) return;
    publish(app, account, with_state(State::Running));
    // The contact values are sealed under the cloud salt: without it nothing opens, and a recovery
    // of the hour would be spent for nothing.
    (void)load_cloud_salt_from_disk();
    // A salt already in memory needs no wait. When the wait gives false the run ends without
    // touching the mark.
    if (!current_cloud_salt() && !wait_for_cloud_salt(stop)) return;
    // Read again for each attempt, since an hour may lie between two of them. A token that cannot
    // be read ends as unavailable, like a failed reseal.
    auto token = read_auth_token();
    auto report = token ? reseal_one_at_a_time(pool, *token) : AppResult<ResealRestoredReport>(fail(token.error()));
    if (stop.stop_requested()) return;  // the logout: the mark waits for the next login
    const Status status = report ? status_of(*report, timefmt::Clock::now()) : unavailable(report.error());
    // Settled before it is published, so that a page told "done" and asking again does not
    // normally find the old mark.
    settle(pool, status);
    publish(app, account, status);
    if (status.state == State::Done) {
      log::info(kLog, "[CVDB] 已读取从另一台电脑恢复的联系方式: 重新加密 {} 项，重算查重索引 {} 位客户", status.resealed,
                status.reindexed);
    }
    // Only the cloud's limit leads to another round. That reason comes from status_of alone, so
    // `report` holds a value below.
    if (status.reason != Reason::RateLimited) return;
    // Uses the same fallback as status_of, so the pause agrees with the retry_at the page was
    // given.
    const auto wait = report->retry_after.value_or(kRateLimitWait);
    if (!pause_for(stop, wait)) return;
  }
}

// Starts the run unless one is under way; false when none was started.
bool spawn_run(AppHandle& app, const db::PoolHandle& pool, std::int64_t account,
               std::optional<std::chrono::steady_clock::time_point> first_wait = std::nullopt) {
  {
    // The check and the claim happen under one lock, so two callers cannot both start a run.
    std::lock_guard lock(cell().mutex);
    if (cell().running) return false;
    cell().running = true;
    cell().account = account;
  }
  // The task keeps its own copy of the pool handle but only a reference to `app`, which must
  // outlive it.
  bool started = runtime::account_tasks().spawn(
      "restored_contacts", [&app, pool, account, first_wait](std::stop_token stop) {
        run_recovery(app, pool, account, stop, first_wait);
      });
  // A refused task never enters run_recovery, so the flag has to be given back here.
  if (!started) {
    std::lock_guard lock(cell().mutex);
    cell().running = false;
  }
  return started;
}

AppResult<Status> status_for(const db::PoolHandle& pool, std::int64_t account) {
  {
    std::lock_guard lock(cell().mutex);
    // The account is compared so that one account is not shown the status of another.
    if (cell().account == account && cell().current) return *cell().current;
  }
  auto mark = read_mark(pool);
  if (!mark) return fail(mark.error());
  return mark->value_or(with_state(State::None));
}

}  // namespace

// Writes the text of the settings row as well as the event's payload, so a changed key must be
// changed in from_text too.
nlohmann::ordered_json RestoredContactsStatus::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = std::string(name_of(kStateNames, state));
  out["reason"] = reason == Reason::None ? nlohmann::ordered_json(nullptr)
                                         : nlohmann::ordered_json(std::string(name_of(kReasonNames, reason)));
  out["resealed"] = resealed;
  out["stillUnreadable"] = still_unreadable;
  out["reindexed"] = reindexed;
  out["retryAt"] = retry_at ? nlohmann::ordered_json(*retry_at) : nlohmann::ordered_json(nullptr);
  return out;
}

// Only a known "state" is required; any other field that is missing or of the wrong type takes its
// default. {"state":"failed","resealed":-1} reads as failed, with no reason and a count of 0.
std::optional<RestoredContactsStatus> RestoredContactsStatus::from_text(std::string_view text) {
  auto value = json_text::parse_or_discarded(text);
  if (!value.is_object()) return std::nullopt;
  auto text_at = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  };
  auto count_at = [&](const char* key) -> std::uint32_t {
    auto it = value.find(key);
    // The range is tested before narrowing: 4294967296 becomes 0 by this rule, not by wrapping.
    return it != value.end() && it->is_number_unsigned() && *it <= UINT32_MAX ? it->get<std::uint32_t>() : 0;
  };
  auto state = text_at("state");
  auto read_state = state ? value_of(kStateNames, *state) : std::nullopt;
  if (!read_state) return std::nullopt;
  RestoredContactsStatus s;
  s.state = *read_state;
  if (auto reason = text_at("reason")) s.reason = value_of(kReasonNames, *reason).value_or(Reason::None);
  s.resealed = count_at("resealed");
  s.still_unreadable = count_at("stillUnreadable");
  s.reindexed = count_at("reindexed");
  s.retry_at = text_at("retryAt");
  return s;
}

AppResult<void> mark_restored_contacts_pending(const db::PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  // Replaces a row the backup may have carried itself, so that its old counts and reason do not
  // show as this recovery's.
  auto r = (*conn)->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", kRestoredContactsKey,
                            with_state(State::Pending).to_json().dump());
  if (!r) return fail(AppError::database(r.error()));
  return {};
}

void start_restored_contacts_recovery(AppHandle& app, const db::PoolHandle& pool, std::int64_t account_id) {
  {
    // Done before the mark is read, so that even a login without a mark no longer shows the
    // previous status.
    std::lock_guard lock(cell().mutex);
    cell().account = account_id;
    cell().current.reset();
    cell().wake = false;
  }
  auto mark = read_mark(pool);
  if (!mark) {
    log::warn(kLog, "[CVDB] 读取恢复联系方式的标记失败: {}", mark.error().to_string());
    return;
  }
  // A run still under way makes spawn_run do nothing.
  if (*mark) spawn_run(app, pool, account_id);
}

AppResult<RestoredContactsStatus> restored_contacts_status(const SharedPool& shared) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  return status_for(*pool, shared.installed_account());
}

AppResult<RestoredContactsStatus> retry_restored_contacts(AppHandle& app, const SharedPool& shared) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  const std::int64_t account = shared.installed_account();
  {
    std::lock_guard lock(cell().mutex);
    // During a pause this ends the wait; during a reseal the wake stays set and skips the pause
    // that would follow a limit.
    if (cell().running && cell().account == account) {
      wake_run();
      // This is the status from before the wake takes effect, so it may still say rate_limited;
      // the running status follows as an event.
      return cell().current.value_or(with_state(State::Running));
    }
  }
  auto mark = read_mark(*pool);
  if (!mark) return fail(mark.error());
  if (!*mark) return status_for(*pool, account);
  // Another caller may have started a run since the check above, or the task was refused; either
  // way the known status is the answer.
  if (!spawn_run(app, *pool, account)) return status_for(*pool, account);
  return with_state(State::Running);
}

AppResult<ResealRestoredReport> reseal_restored_contacts_now(AppHandle& app, const SharedPool& shared,
                                                             const std::string& auth_token) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  const std::int64_t account = shared.installed_account();
  auto report = reseal_one_at_a_time(*pool, auth_token);
  // Read after the reseal, because a background run may have settled the mark while this call
  // waited for its turn. Without a mark the report goes back to the caller and no status changes.
  auto mark = read_mark(*pool);
  if (!mark || !*mark) return report;
  const Status status = report ? status_of(*report, timefmt::Clock::now()) : unavailable(report.error());
  settle(*pool, status);
  publish(app, account, status);
  bool waiting = false;
  {
    std::lock_guard lock(cell().mutex);
    waiting = cell().running;
    // A background run waiting for the cloud's limit looks at the mark again.
    if (waiting && status.state == State::Done) wake_run();
  }
  // The limit is handed on to a new background run as a point in time, so the delay before the
  // task starts counts towards the wait. With a retry_after of 600 seconds the first attempt comes
  // 600 seconds from now.
  if (!waiting && status.reason == Reason::RateLimited) {
    spawn_run(app, *pool, account,
              std::chrono::steady_clock::now() + report->retry_after.value_or(kRateLimitWait));
  }
  return report;
}

void register_restored_contacts_commands(Catalogue& catalogue) {
  catalogue.add("reseal_restored_contacts", CommandKind::Task, [](CommandCall& call) {
    // This command uses the token the page passes; the background run reads its own with
    // read_auth_token.
    auto token = call.args.required<std::string>("authToken");
    auto report = reseal_restored_contacts_now(call.app, call.shared_pool(), token);
    if (!report) return reject(report.error());
    return reply_with(AppResult<nlohmann::ordered_json>(report->to_json()));
  });
  catalogue.add("restored_contacts_status", CommandKind::Task, [](CommandCall& call) {
    auto status = restored_contacts_status(call.shared_pool());
    if (!status) return reject(status.error());
    return reply_with(AppResult<nlohmann::ordered_json>(status->to_json()));
  });
  catalogue.add("retry_restored_contacts", CommandKind::Task, [](CommandCall& call) {
    auto status = retry_restored_contacts(call.app, call.shared_pool());
    if (!status) return reject(status.error());
    return reply_with(AppResult<nlohmann::ordered_json>(status->to_json()));
  });
}

}  // namespace corvalen
