/*
 * Stores and lists members' service records, and moves a member's expiry and status as the record
 * type asks. A write settles scope and sync route first, then in one immediate transaction inserts
 * the row, applies the rule, stages the member event and writes the timeline entries; the event is
 * finished and the drain notified only after the commit. Status changes are collected in a
 * `pending` list, which the rules fill and the timeline step reads. The expiry check of one member
 * runs apart, in its own transaction, and writes its timeline entry through the pool afterwards.
 */
#include "commands/crm_records/service_records.hpp"

#include <charconv>

#include <fmt/format.h>

#include "commands/crm/crm_write.hpp"
#include "commands/crm/member_outbound.hpp"
#include "commands/text_bounds.hpp"
#include "commands/timeline/timeline.hpp"
#include "models/member.hpp"
#include "sync/activity_sync.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen {

namespace {

constexpr std::string_view kTarget = "corvalen::commands::crm_records";
// The operator named in the log rows of changes the rules make by themselves; a change entered
// through add_status_change_log carries the caller's operator instead.
constexpr std::string_view kOperator = "系统";

AppError db_error(const std::string& m) { return AppError::database(m); }

// Two kinds of nothing: the result fails on a database error, while an empty optional inside it
// means the query gave no text. Callers take the latter as no status to change or no expiry
// stored, not as an error.
AppResult<std::optional<std::string>> member_text(db::Connection& conn, std::string_view sql, std::int64_t id) {
  auto v = conn.query_text(sql, id);
  if (!v) return fail(db_error(v.error()));
  return std::move(*v);
}

// Binds `args` to the question marks in order and keeps only success or failure, so that each step
// of a rule can be returned as it is.
AppResult<void> run(db::Connection& conn, std::string_view sql, auto&&... args) {
  if (auto r = conn.execute(sql, args...); !r) return fail(db_error(r.error()));
  return {};
}

// One automatic status change inside the transaction: the member's status, its log row (named, so
// that it travels with the member's event), and the entry kept for the timeline.
AppResult<void> change_status(db::Connection& tx, std::int64_t client_id, const std::string& before,
                              std::string_view after, std::string_view notes, std::vector<StatusChange>& pending) {
  // `after` goes into the SQL text itself instead of being bound, so it must be a constant without
  // quotes; both callers pass the model's status constants.
  if (auto r = run(tx, fmt::format("UPDATE members SET status = '{}', updated_at = datetime('now','localtime') "
                                   "WHERE id = ?",
                                   after),
                   client_id);
      !r) {
    return r;
  }
  StatusChange change{before, std::string(after), std::string(kOperator), std::string(notes)};
  if (auto r = insert_status_change_log(tx, client_id, change.old_status, change.new_status, change.operator_name,
                                        change.note, crypto::uuid_v4());
      !r) {
    return r;
  }
  // Reached only when both writes succeeded, so `pending` never names a change that the
  // transaction does not hold.
  pending.push_back(std::move(change));
  return {};
}

// The later of the current and the given expiry: as dates when both read as dates, otherwise as
// texts compared byte by byte.
std::string later_expiry(const std::string& current, const std::string& given) {
  // An empty current text stands for no stored expiry, so the given one wins without a comparison.
  if (current.empty()) return given;
  auto a = timefmt::parse_record_date(current);
  auto b = timefmt::parse_record_date(given);
  // Current "2025-12-31" against given "2025-06-30" keeps the current text; equal dates keep it
  // too. If just one of the two reads as a date, the text comparison below decides.
  if (a && b) return *a < *b ? given : current;
  return current < given ? given : current;
}

// Expects the record row to be inserted already and runs on the same connection. A type other than
// the four named here leaves the member untouched and still succeeds.
AppResult<void> apply_record_rule(db::Connection& tx, std::int64_t id, const ServiceRecordFields& r,
                                  std::vector<StatusChange>& pending) {
  if (r.record_type == "退费") {
    auto status = member_text(tx, "SELECT status FROM members WHERE id = ?", id);
    if (!status) return fail(status.error());
    if (auto u = run(tx, "UPDATE members SET membership_expire_time = NULL, updated_at = datetime('now','localtime') "
                         "WHERE id = ?",
                     id);
        !u) {
      return u;
    }
    // The expiry is already cleared for everyone at this point, but only these two statuses are
    // paused. A member in another status keeps it, and no log row is written.
    if (*status && (**status == models::kMemberStatusInService || **status == models::kMemberStatusExpired)) {
      return change_status(tx, id, **status, models::kMemberStatusPaused, "退费自动变更", pending);
    }
    return {};
  }
  if (r.record_type == "续费") {
    // A renewal overwrites the stored expiry even with an earlier one: stored "2025-12-31" and
    // given "2025-06-30" leaves "2025-06-30". Without a given date the stored one stays, and the
    // status is still restored below.
    if (r.expiry_date) {
      if (auto u = run(tx, "UPDATE members SET membership_expire_time = ?, updated_at = datetime('now','localtime') "
                           "WHERE id = ?",
                       *r.expiry_date, id);
          !u) {
        return u;
      }
    }
    return restore_status_after_renewal(tx, id, pending);
  }
  if (r.record_type == "购买服务" || r.record_type == "赠送") {
    if (r.expiry_date) {
      auto current = member_text(tx, "SELECT membership_expire_time FROM members WHERE id = ?", id);
      if (!current) return fail(current.error());
      // Unlike a renewal, a purchase or grant cannot shorten a membership whose dates can be read:
      // stored "2025-12-31" and given "2025-06-30" writes "2025-12-31" back. A NULL expiry becomes
      // the empty text here and so takes the given date.
      const std::string chosen = later_expiry(current->value_or(""), *r.expiry_date);
      if (auto u = run(tx, "UPDATE members SET membership_expire_time = ?, updated_at = datetime('now','localtime') "
                           "WHERE id = ?",
                       chosen, id);
          !u) {
        return u;
      }
    }
    return restore_status_after_renewal(tx, id, pending);
  }
  return {};
}

// An empty optional becomes JSON null, so the key stays in the object rather than vanishing.
template <typename T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json ServiceRecord::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["type"] = fields.record_type;
  out["packageName"] = fields.package_name;
  out["amount"] = opt(fields.amount);
  out["date"] = fields.record_date;
  out["expiryDate"] = opt(fields.expiry_date);
  out["note"] = opt(fields.notes);
  return out;
}

// Fixed notation without a precision gives the shortest digits that read back as the same number.
// The longest such text of a finite double is well over 300 characters (the largest has 309 digits
// before the point), hence a buffer of 400.
std::string format_amount(double amount) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, amount, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", amount);
  return std::string(buf, end);
}

// Acts on the stored status, read here in the caller's transaction. A missing member or any status
// but expired returns success with `pending` unchanged, so a member paused by a refund is not
// resumed by a later purchase.
AppResult<void> restore_status_after_renewal(db::Connection& tx, std::int64_t client_id,
                                             std::vector<StatusChange>& pending) {
  auto status = member_text(tx, "SELECT status FROM members WHERE id = ?", client_id);
  if (!status) return fail(status.error());
  if (!*status || **status != models::kMemberStatusExpired) return {};
  return change_status(tx, client_id, **status, models::kMemberStatusInService, "续费/购买自动恢复", pending);
}

AppResult<std::int64_t> add_service_record(const SharedPool& shared, const NewServiceRecord& record) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  const ServiceRecordFields& f = record.fields;
  // These live outside the block because they are used after it, when the transaction and the
  // connection handle are already destroyed.
  std::vector<StatusChange> pending;
  std::int64_t id = 0;
  StagedMemberEvent outgoing;
  bool timeline_written = false;
  {
    auto conn = (*pool)->acquire_for_write();
    if (!conn) return fail(db_error(conn.error()));
    if (auto scope = require_member_write_scope(**conn, record.client_id); !scope) return fail(scope.error());
    // Read before the write lock: the route follows the stored owner, which a record keeps.
    auto owner = (*conn)->query_int("SELECT matchmaker_id FROM members WHERE id = ?", record.client_id);
    if (!owner) return fail(db_error(owner.error()));
    // A member with no stored owner gets the skip route; otherwise the route comes from the owner
    // read above.
    const MemberSyncRoute route =
        owner->has_value() ? member_write_route(**conn, record.client_id, **owner) : MemberSyncRoute::skip();
    // Immediate: the member read before the rule is the one the rule then overwrites.
    auto tx = db::Transaction::begin(**conn, "BEGIN IMMEDIATE");
    // The statements below go through the connection, not through `tx`, yet belong to it, since a
    // SQLite transaction covers its whole connection. Every early return from here on leaves
    // before the commit.
    if (!tx) return fail(db_error(tx.error()));
    // The state to compare with after the rule has run. An empty result does not stop the insert;
    // it only means that no member event is staged.
    auto before = read_member_for_write(**conn, record.client_id);
    if (!before) return fail(before.error());
    if (auto r = run(**conn,
                     "INSERT INTO service_records (client_id, record_type, package_name, amount, record_date, "
                     "expiry_date, notes, record_uid) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     record.client_id, f.record_type, f.package_name, f.amount, f.record_date, f.expiry_date,
                     f.notes, crypto::uuid_v4());
        !r) {
      return fail(r.error());
    }
    // Must be read right after the insert: the status log and timeline inserts that follow on this
    // connection would replace the value.
    id = (*conn)->last_insert_rowid();
    if (auto r = apply_record_rule(**conn, record.client_id, f, pending); !r) return fail(r.error());
    // The member as the rule left it goes out with the versions of what the rule moved (status,
    // expiry) and its records, in the transaction of the record itself.
    if (*before) {
      auto after = read_member_for_write(**conn, record.client_id);
      if (!after) return fail(after.error());
      if (*after) {
        // Comparing the two reads finds what moved, so the rule need not report it: a refund for a
        // member in service moves status and expiry, while a grant with an earlier date than the
        // stored one moves neither.
        auto edits = record_changed_member_fields(**conn, **before, **after, route.sender);
        if (!edits) return fail(edits.error());
        // `after` is moved from here and must not be read again.
        auto staged = stage_member_event(**conn, route, std::move(**after), *edits);
        if (!staged) return fail(staged.error());
        outgoing = std::move(*staged);
      }
    }
    // The timeline entries in the same transaction, each in a savepoint of its own: the whole
    // command takes one writer's turn, and an entry that fails is undone alone and logged while the
    // record, the member's changes and their status-log rows stand.
    timeline_written = log_status_change_activity(**conn, record.client_id, pending);
    ActivityEntry entry;
    entry.entity_type = "member";
    entry.entity_id = record.client_id;
    entry.action_type = f.record_type;
    // Package "A" with amount 1280.0 gives "A ¥1280"; without an amount the text is just "A". The
    // record type is not repeated, as it is the entry's action type.
    entry.content = fmt::format("{}{}", f.package_name, f.amount ? fmt::format(" ¥{}", format_amount(*f.amount)) : "");
    entry.metadata = f.notes;
    if (auto r = add_activity_log_within(**conn, entry); !r) {
      log::warn(kTarget, "[crm_records] 写入活动日志失败 (service_record): {}", r.error().to_string());
    } else {
      timeline_written = true;
    }
    if (auto r = tx->commit(); !r) return fail(db_error(r.error()));
  }
  // Placed after the commit so that no event goes out for a record that was not stored. When
  // nothing was staged, `outgoing` is still in its default state.
  finish_member_event(*pool, std::move(outgoing), false);
  // One entry that was written is enough, be it a status change or the record itself; if all of
  // them failed there is nothing new to drain.
  if (timeline_written) sync::notify_activity_log_drain(*pool);
  return id;
}

AppResult<std::vector<ServiceRecord>> get_client_service_records(const SharedPool& shared, std::int64_t client_id) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  auto conn = (*pool)->acquire();
  if (!conn) return fail(db_error(conn.error()));
  // Among records of the same date the later insert comes first: ids 7 and 9 on one day are listed
  // as 9, 7.
  auto st = (*conn)->prepare(
      "SELECT id, record_type, package_name, amount, record_date, expiry_date, notes FROM service_records "
      "WHERE client_id = ? ORDER BY record_date DESC, id DESC");
  if (!st) return fail(db_error(st.error()));
  // Parameters count from 1, while the result columns read below count from 0.
  st->bind(1, client_id);
  std::vector<ServiceRecord> records;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(db_error(row.error()));
    if (!*row) break;
    ServiceRecord r;
    r.id = st->get_int(0);
    r.fields.record_type = st->get_text(1);
    r.fields.package_name = st->get_text(2);
    // A NULL amount stays empty and reaches the page as null, so that it can be told from a real
    // amount of 0.
    if (!st->is_null(3)) r.fields.amount = st->get_double(3);
    r.fields.record_date = st->get_text(4);
    r.fields.expiry_date = st->get_opt_text(5);
    r.fields.notes = st->get_opt_text(6);
    records.push_back(std::move(r));
  }
  return records;
}

// The last day still counts as valid: a membership ending 2025-06-30 has not passed on that day
// and has passed from 2025-07-01 on. No date means not passed.
bool expiry_date_passed(const std::optional<std::chrono::year_month_day>& date) {
  if (!date) return false;
  const std::string today = timefmt::local_date();
  // Today's text goes through the same parser as the stored dates, so that both sides compare as
  // calendar days.
  auto t = timefmt::parse_record_date(today);
  return t && *date < *t;
}

// An expiry that cannot be read as a date parses to empty and is never due, so such a member keeps
// the status.
bool membership_expiry_due(std::string_view status, const std::optional<std::string>& expiry) {
  return expiry && status == models::kMemberStatusInService && expiry_date_passed(timefmt::parse_record_date(*expiry));
}

AppResult<void> check_member_expiry(const db::PoolHandle& pool, std::int64_t member_id) {
  std::vector<StatusChange> pending;
  {
    auto conn = pool->acquire();
    if (!conn) return fail(db_error(conn.error()));
    // The write lock is taken before the read: a read transaction that later writes cannot be
    // upgraded once another write committed in between (the page stamps last-active as it opens a
    // member), and the change would be lost until the member is opened again.
    auto tx = db::Transaction::begin(**conn, "BEGIN IMMEDIATE");
    if (!tx) return fail(db_error(tx.error()));
    auto st = (*conn)->prepare("SELECT membership_expire_time, status FROM members WHERE id = ?");
    if (!st) return fail(db_error(st.error()));
    st->bind(1, member_id);
    auto row = st->step();
    if (!row) return fail(db_error(row.error()));
    std::optional<std::string> expiry;
    std::optional<std::string> status;
    // An unknown member leaves both values empty; the transaction then commits without a change
    // and the call succeeds.
    if (*row) {
      expiry = st->get_opt_text(0);
      status = st->get_opt_text(1);
    }
    // Ends the SELECT before the same connection updates the row and commits; the two texts are
    // already held as strings of their own.
    st->reset();
    if (status && membership_expiry_due(*status, expiry)) {
      if (auto r = run(**conn, "UPDATE members SET status = ?, updated_at = datetime('now','localtime') WHERE id = ?",
                       models::kMemberStatusExpired, member_id);
          !r) {
        return r;
      }
      StatusChange change{*status, std::string(models::kMemberStatusExpired), std::string(kOperator),
                          std::string("会员到期自动变更")};
      // No member event is staged on this path, and the call gives no change id, unlike
      // change_status.
      if (auto r = insert_status_change_log(**conn, member_id, change.old_status, change.new_status,
                                            change.operator_name, change.note);
          !r) {
        return r;
      }
      pending.push_back(std::move(change));
    }
    if (auto r = tx->commit(); !r) return fail(db_error(r.error()));
  }
  // Reached only after a successful commit and with the connection handle gone. `pending` holds at
  // most one change, and none when the expiry was not due; a failed entry does not alter the
  // result.
  log_status_change_activity(pool, member_id, pending);
  return {};
}

void register_crm_records_commands(Catalogue& catalogue) {
  catalogue.add("add_service_record", CommandKind::Write, [](CommandCall& call) -> CommandOutcome {
    NewServiceRecord r;
    r.client_id = call.args.required<std::int64_t>("clientId");
    r.fields.record_type = call.args.required<std::string>("recordType");
    r.fields.package_name = call.args.required<std::string>("packageName");
    r.fields.amount = call.args.optional<double>("amount");
    r.fields.record_date = call.args.required<std::string>("recordDate");
    r.fields.expiry_date = call.args.optional<std::string>("expiryDate");
    r.fields.notes = call.args.optional<std::string>("notes");
    using namespace text_bounds;
    const ServiceRecordFields& f = r.fields;
    // Runs before the database is touched, so an overlong text leaves no trace. The amount is a
    // number and needs no length check; the notes have a bound of their own.
    if (auto refusal = first_too_long({{"类型", f.record_type, kShortChars},
                                       {"服务套餐", f.package_name, kShortChars},
                                       {"日期", f.record_date, kShortChars},
                                       {"到期日", f.expiry_date, kShortChars},
                                       {"备注", f.notes, kNoteChars}}))
      return reject(*refusal);
    return reply_with(add_service_record(call.shared_pool(), r));
  });
  catalogue.add("get_client_service_records", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto client_id = call.args.required<std::int64_t>("clientId");
    auto records = get_client_service_records(call.shared_pool(), client_id);
    if (!records) return reject(records.error());
    // Starting from an array makes a member without records answer [] rather than null.
    ReplyJson out = ReplyJson::array();
    for (const auto& r : *records) out.push_back(r.to_json());
    return out;
  });
}

}  // namespace corvalen
