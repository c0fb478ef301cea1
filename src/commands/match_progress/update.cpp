/*
 * Changes a match work order's status, termination reason, owner and notes. Both update functions
 * take the same path: access gate, write transaction, read of the stored row, checks against it,
 * an UPDATE that matches only while the status is still the one read, then fan-out, commit and log
 * line. A refusal on the way returns before the commit, so nothing is published. An audit event
 * follows the commit when a status was requested. The two commands at the end turn call arguments
 * into these functions' parameters. The only mutable state the calls share here is a mutex-guarded
 * hook that runs just before the UPDATE.
 */
#include "commands/match_progress/update.hpp"

#include <algorithm>

#include <array>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/match_progress/access.hpp"
#include "commands/text_bounds.hpp"
#include "db_pool/write_transaction.hpp"
#include "domain/audit.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "models/enums.hpp"
#include "sync/sync_hooks/drain_kick.hpp"
#include "sync/work_order_delivery.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen {
namespace {

using models::WorkOrderStatus;

constexpr std::string_view kTarget = "corvalen::commands::match_progress::update";
// The database layer's text for a read that expected one row and found none.
constexpr std::string_view kRowNotFound = "no rows returned by a query that expected to return at least one row";
constexpr std::string_view kStatusChangeAudit = "match.work_order.status_change";

// Function-local statics, so the mutex and the hook are built on first use and do not depend on
// the initialisation order of other files.
std::mutex& probe_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(db::Connection&, std::int64_t)>& probe() {
  static std::function<void(db::Connection&, std::int64_t)> p;
  return p;
}

// Copies the hook under the lock and calls it after the lock is released, so a hook may itself
// call set_work_order_update_probe without deadlocking. With no hook set it does nothing.
void run_probe(db::Connection& conn, std::int64_t order_id) {
  std::function<void(db::Connection&, std::int64_t)> p;
  {
    std::lock_guard lock(probe_mutex());
    p = probe();
  }
  if (p) p(conn, order_id);
}

std::string_view terminated_label() { return models::work_order_status_label(WorkOrderStatus::Terminated); }

// An absent reason gives an absent code, so the text and code columns become null together.
std::optional<std::string> reason_code(const std::optional<std::string>& reason) {
  if (!reason) return std::nullopt;
  return std::string(models::termination_reason_code_text(models::termination_reason_from_label(*reason)));
}

// An optional value as the log lines show it: None, Some(5), Some("text").
std::string debug_text(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that the bytes of UTF-8 text, 0x80 and above, do not turn negative and
  // fall under the control-character test; they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", debug_text(*v)) : "None";
}
std::string debug_optional(const std::optional<std::int64_t>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

// The account and the write transaction of a change that passed its gate.
struct Change {
  // Taken before the transaction begins and handed to the fan-out in publish_and_commit.
  std::int64_t account_id;
  db::WriteTransaction tx;
};

// The order matters: the gate and the account lookup come first, so a refused caller never opens a
// write transaction. changes_owner tells the gate whether the owner is being changed as well.
AppResult<Change> begin_change(const db::PoolHandle& pool, std::int64_t order_id, bool changes_owner) {
  if (auto gate = check_work_order_access(pool, order_id, changes_owner); !gate) return fail(gate.error());
  auto me = current_matcher_db_id();
  if (!me) return fail(me.error());
  auto tx = db::WriteTransaction::begin(pool);
  if (!tx) return fail(AppError::database(fmt::format("开启事务失败: {}", tx.error())));
  return Change{*me, std::move(*tx)};
}

AppError missing_work_order(const std::string& cause) {
  return AppError::database(fmt::format("工单不存在: {}", cause));
}

AppResult<void> check_transition(const std::string& stored, const std::string& requested) {
  if (work_order_transition_allowed(stored, requested)) return {};
  return fail(AppError::unknown(fmt::format("状态流转非法：{} 无法变更为 {}", stored, requested)));
}

// Looks at the status the row will end up with, not at whether it changes. In update_work_order a
// notes edit on a terminated order therefore also needs a reason, stored or given.
AppResult<void> require_reason_for_termination(const std::string& status, const std::optional<std::string>& reason) {
  if (status == terminated_label() && !reason) return fail(AppError::unknown("终止工单必须填写终止原因"));
  return {};
}

// The UPDATE's outcome: its failure under `what`, or the stale-status refusal when no row matched.
AppResult<void> check_update(const db::DbResult& r, db::Connection& conn, std::string_view what) {
  if (!r) return fail(AppError::database(fmt::format("{}: {}", what, r.error())));
  // Has to run directly after the UPDATE, because the count belongs to the connection's latest
  // change.
  if (conn.changes() == 0) return fail(AppError::unknown("工单状态已被其他操作变更，请刷新后重试"));
  return {};
}

// The fan-out on the transaction's connection, then the commit.
AppResult<void> publish_and_commit(Change& change, std::int64_t order_id) {
  (void)sync::sync_work_order_by_id(change.tx.connection(), order_id, change.account_id);
  // The fan-out's result is dropped, so its failure does not stop the commit. The drain is kicked
  // only after the commit, since other connections cannot see what the transaction wrote before
  // then.
  if (auto c = change.tx.commit(); !c) return fail(AppError::database(fmt::format("提交事务失败: {}", c.error())));
  sync::kick_outbound_drain();
  return {};
}

// On the change's own connection, after its commit.
void audit_status_change(db::Connection& conn, std::int64_t order_id, const std::string& from, const std::string& to) {
  nlohmann::ordered_json payload = {{"order_id", order_id}, {"from", from}, {"to", to}};
  record_audit_event_or_log(conn, kStatusChangeAudit, std::nullopt, std::nullopt, payload);
}

constexpr models::FieldOptions kDefaulted{.defaulted = true};
const std::array<models::Field<UpdateWorkOrderParams>, 7> kParamsFields = {
    models::field<&UpdateWorkOrderParams::order_id>("orderId", ""),
    models::field<&UpdateWorkOrderParams::new_status>("newStatus", ""),
    models::field<&UpdateWorkOrderParams::termination_reason>("terminationReason", ""),
    models::field<&UpdateWorkOrderParams::owner_matchmaker_id>("ownerMatchmakerId", ""),
    models::field<&UpdateWorkOrderParams::notes>("notes", ""),
    models::field<&UpdateWorkOrderParams::clear_matchmaker>("clearMatchmaker", "", kDefaulted),
    models::field<&UpdateWorkOrderParams::clear_notes>("clearNotes", "", kDefaulted),
};
// Objects in one file are initialised in order of definition, so the field table must stay above
// the spec built from it.
const models::RecordSpec<UpdateWorkOrderParams> kParamsSpec{"UpdateWorkOrderParams", kParamsFields};

}  // namespace

// Both texts are parsed to statuses before comparing. Keeping the same status is allowed only if
// the table lists it as its own successor.
bool work_order_transition_allowed(std::string_view current, std::string_view requested) {
  const auto next = models::work_order_next_statuses(models::parse_work_order_status(current));
  return std::find(next.begin(), next.end(), models::parse_work_order_status(requested)) != next.end();
}

// Writes the reason exactly as given, so a call without one clears the stored reason and its code.
// update_work_order differs: there an absent reason keeps the stored one.
AppResult<void> update_work_order_status(const db::PoolHandle& pool, std::int64_t order_id,
                                         const std::string& new_status,
                                         const std::optional<std::string>& termination_reason) {
  auto change = begin_change(pool, order_id, false);
  if (!change) return fail(change.error());
  db::Connection& conn = change->tx.connection();
  auto stored = conn.query_text("SELECT status FROM match_work_orders WHERE id = ?", order_id);
  if (!stored) return fail(missing_work_order(stored.error()));
  // The read itself succeeded but gave no value; this reports it with the same message form as a
  // failed read.
  if (!*stored) return fail(missing_work_order(std::string(kRowNotFound)));
  const std::string old_status = **stored;

  if (auto t = check_transition(old_status, new_status); !t) return fail(t.error());
  if (auto r = require_reason_for_termination(new_status, termination_reason); !r) return fail(r.error());
  const std::string now = timefmt::local_db_time();
  const auto code = reason_code(termination_reason);

  run_probe(conn, order_id);
  // The old status in the WHERE clause is the guard: if the row no longer holds it, no row matches
  // and check_update refuses instead of overwriting the other change.
  auto updated = conn.execute(
      "UPDATE match_work_orders SET status = ?, termination_reason = ?, termination_reason_code = ?, updated_at = ? "
      "WHERE id = ? AND status = ?",
      new_status, termination_reason, code, now, order_id, old_status);
  if (auto u = check_update(updated, conn, "更新工单状态失败"); !u) return fail(u.error());
  if (auto c = publish_and_commit(*change, order_id); !c) return fail(c.error());

  log::info(kTarget, "工单 #{} 状态变更：{} → {}，原因：{}", order_id, old_status, new_status,
            debug_optional(termination_reason));
  audit_status_change(conn, order_id, old_status, new_status);
  return {};
}

const models::RecordSpec<UpdateWorkOrderParams>& update_work_order_params_spec() { return kParamsSpec; }

// Merges the given fields over the stored row and writes all of them back, so a field that was not
// given is rewritten with its stored value.
AppResult<void> update_work_order(const db::PoolHandle& pool, const UpdateWorkOrderParams& params) {
  const std::int64_t order_id = params.order_id;
  // Clearing the owner counts as changing it, and so does sending the owner already stored.
  const bool changes_owner = params.owner_matchmaker_id.has_value() || params.clear_matchmaker;
  auto change = begin_change(pool, order_id, changes_owner);
  if (!change) return fail(change.error());
  db::Connection& conn = change->tx.connection();
  auto st = conn.prepare("SELECT status, termination_reason, owner_matchmaker_id, notes FROM match_work_orders WHERE id = ?");
  if (!st) return fail(missing_work_order(st.error()));
  st->bind(1, order_id);
  auto row = st->step();
  if (!row) return fail(missing_work_order(row.error()));
  if (!*row) return fail(missing_work_order(std::string(kRowNotFound)));
  const std::string stored_status = st->get_text(0);
  const std::optional<std::string> stored_reason = st->get_opt_text(1);
  const std::optional<std::int64_t> stored_owner = st->get_opt_int(2);
  const std::optional<std::string> stored_notes = st->get_opt_text(3);
  // Ends the read before the same connection runs the UPDATE and the commit; the columns are
  // already copied into the locals above.
  st = db::Statement();
  // A text the row already holds passes as it is, so that one stored past its bound keeps no
  // other field from being edited.
  auto unless_stored = [](const std::optional<std::string>& given, const std::optional<std::string>& stored) {
    return given == stored ? std::nullopt : given;
  };
  using namespace text_bounds;
  if (auto refusal = first_too_long({{"终止原因", unless_stored(params.termination_reason, stored_reason), kTerminationReasonChars},
                                     {"备注", unless_stored(params.notes, stored_notes), kNoteChars}}))
    return fail(*refusal);

  std::string status = stored_status;
  // Without a requested status the transition check is skipped. A requested one is checked even
  // when it equals the stored one.
  if (params.new_status) {
    if (auto t = check_transition(stored_status, *params.new_status); !t) return fail(t.error());
    status = *params.new_status;
  }
  const std::optional<std::string> reason = params.termination_reason ? params.termination_reason : stored_reason;
  if (auto r = require_reason_for_termination(status, reason); !r) return fail(r.error());
  // Clearing wins over a given value, and a given value over the stored one. With 3 stored and 7
  // given the owner becomes 7, with the clear flag also set it becomes null, and with neither it
  // stays 3. Notes follow the same order.
  const std::optional<std::int64_t> owner =
      params.clear_matchmaker ? std::nullopt : params.owner_matchmaker_id ? params.owner_matchmaker_id : stored_owner;
  const std::optional<std::string> notes = params.clear_notes ? std::nullopt : params.notes ? params.notes : stored_notes;
  const std::string now = timefmt::local_db_time();
  // Derived from the merged reason, so the code matches the text even when the reason was merely
  // kept.
  const auto code = reason_code(reason);

  run_probe(conn, order_id);
  auto updated = conn.execute(
      "UPDATE match_work_orders SET status = ?, termination_reason = ?, termination_reason_code = ?, "
      "owner_matchmaker_id = ?, notes = ?, updated_at = ? WHERE id = ? AND status = ?",
      status, reason, code, owner, notes, now, order_id, stored_status);
  if (auto u = check_update(updated, conn, "更新工单失败"); !u) return fail(u.error());
  if (auto c = publish_and_commit(*change, order_id); !c) return fail(c.error());

  // Tests whether a status was requested, so edits to owner or notes alone are logged but leave no
  // status-change audit event.
  if (params.new_status) {
    log::info(kTarget, "工单 #{} 编辑：状态 {} → {}，红娘：{}，备注：{}", order_id, stored_status, status,
              debug_optional(owner), debug_optional(notes));
    audit_status_change(conn, order_id, stored_status, status);
  } else {
    log::info(kTarget, "工单 #{} 编辑：红娘 {}，备注：{}", order_id, debug_optional(owner), debug_optional(notes));
  }
  return {};
}

// An empty function switches the hook off. A call that has already copied the previous hook still
// runs it.
void set_work_order_update_probe(std::function<void(db::Connection&, std::int64_t)> p) {
  std::lock_guard lock(probe_mutex());
  probe() = std::move(p);
}

void register_match_progress_update_commands(Catalogue& catalogue) {
  catalogue.add("update_work_order_status", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto order_id = call.args.required<std::int64_t>("orderId");
    auto new_status = call.args.required<std::string>("newStatus");
    auto reason = call.args.optional<std::string>("terminationReason");
    // The length is checked here, before a pool is fetched. update_work_order makes its own check
    // inside the transaction because it needs the stored texts to compare with.
    if (auto refusal = text_bounds::first_too_long({{"终止原因", reason, text_bounds::kTerminationReasonChars}}))
      return reject(*refusal);
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(update_work_order_status(*pool, order_id, new_status, reason));
  });
  catalogue.add("update_work_order", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto params = call.args.required_with("params", [](const nlohmann::json& v) {
      return models::read_record(kParamsSpec, v);
    });
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(update_work_order(*pool, params));
  });
}

}  // namespace corvalen
