/*
 * Carries a match application from request to work order. Applying stores a row for the matchmaker
 * asked, or opens the work order at once when both sides are the same matchmaker; handling settles
 * a pending row, and approval also turns it into a work order in the same transaction. Both roads
 * to a work order go through insert_work_order_from_application and kick the outbound sync after
 * their commit. The "pending" condition in each settling statement is what keeps an application
 * from being settled twice.
 */
#include "commands/workflow.hpp"

#include <array>

#include <fmt/format.h>

#include "commands/matching/work_order.hpp"
#include "commands/text_bounds.hpp"
#include "db_pool/write_transaction.hpp"
#include "domain/audit.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "models/record_fields.hpp"
#include "sync/sync_hooks/drain_kick.hpp"
#include "sync/work_order_delivery.hpp"
#include "utils/crypto.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

using ojson = nlohmann::ordered_json;
using models::field;

// The snake_case names match the columns of the SELECT in approve, which reads its row through
// this table. The array size is written out, so a new field means raising it as well.
const std::array<models::Field<MatchApplication>, 5> kApplicationFields = {
    field<&MatchApplication::req_type>("reqType", "req_type"),
    field<&MatchApplication::initiator_client_id>("initiatorClientId", "initiator_client_id"),
    field<&MatchApplication::target_client_id>("targetClientId", "target_client_id"),
    field<&MatchApplication::from_matchmaker_id>("fromMatchmakerId", "from_matchmaker_id"),
    field<&MatchApplication::to_matchmaker_id>("toMatchmakerId", "to_matchmaker_id"),
};
const models::RecordSpec<MatchApplication> kApplicationSpec{"MatchApplication", kApplicationFields};

// One row of the pending list, read by column name (the page form is built by pending_json).
struct PendingRow {
  std::int64_t app_id = 0;
  std::string req_type;
  std::string status;
  std::string created_at;
  std::int64_t from_matchmaker_id = 0;
  std::string from_matchmaker_name;
  std::int64_t to_matchmaker_id = 0;
  // The ini_ fields come from the member row of initiator_client_id, the tgt_ fields from that of
  // target_client_id.
  std::int64_t ini_id = 0;
  std::string ini_name;
  std::string ini_gender;
  // Age, residence, education and income may be null in the database and reach the page as JSON
  // null.
  std::optional<std::int64_t> ini_age;
  std::optional<std::string> ini_residence;
  std::optional<std::string> ini_edu;
  std::optional<std::int64_t> ini_income;
  std::int64_t tgt_id = 0;
  std::string tgt_name;
  std::string tgt_gender;
  std::optional<std::int64_t> tgt_age;
  std::optional<std::string> tgt_residence;
  std::optional<std::string> tgt_edu;
  std::optional<std::int64_t> tgt_income;
};

// Each name must match an AS alias in kPendingSql; a column renamed or added there has to change
// here, in PendingRow and in pending_json too.
const std::array<models::Field<PendingRow>, 21> kPendingFields = {
    field<&PendingRow::app_id>("app_id", "app_id"),
    field<&PendingRow::req_type>("req_type", "req_type"),
    field<&PendingRow::status>("status", "status"),
    field<&PendingRow::created_at>("created_at", "created_at"),
    field<&PendingRow::from_matchmaker_id>("from_matchmaker_id", "from_matchmaker_id"),
    field<&PendingRow::from_matchmaker_name>("from_matchmaker_name", "from_matchmaker_name"),
    field<&PendingRow::to_matchmaker_id>("to_matchmaker_id", "to_matchmaker_id"),
    field<&PendingRow::ini_id>("ini_id", "ini_id"),
    field<&PendingRow::ini_name>("ini_name", "ini_name"),
    field<&PendingRow::ini_gender>("ini_gender", "ini_gender"),
    field<&PendingRow::ini_age>("ini_age", "ini_age"),
    field<&PendingRow::ini_residence>("ini_residence", "ini_residence"),
    field<&PendingRow::ini_edu>("ini_edu", "ini_edu"),
    field<&PendingRow::ini_income>("ini_income", "ini_income"),
    field<&PendingRow::tgt_id>("tgt_id", "tgt_id"),
    field<&PendingRow::tgt_name>("tgt_name", "tgt_name"),
    field<&PendingRow::tgt_gender>("tgt_gender", "tgt_gender"),
    field<&PendingRow::tgt_age>("tgt_age", "tgt_age"),
    field<&PendingRow::tgt_residence>("tgt_residence", "tgt_residence"),
    field<&PendingRow::tgt_edu>("tgt_edu", "tgt_edu"),
    field<&PendingRow::tgt_income>("tgt_income", "tgt_income"),
};
const models::RecordSpec<PendingRow> kPendingSpec{"PendingApplication", kPendingFields};

// A member's age is in full years today, as everywhere else (db/sql_functions).
constexpr const char* kPendingSql =
    "SELECT a.id AS app_id, a.req_type AS req_type, a.status AS status, a.created_at AS created_at, "
    "a.from_matchmaker_id AS from_matchmaker_id, mm.name AS from_matchmaker_name, "
    "a.to_matchmaker_id AS to_matchmaker_id, "
    "im.id AS ini_id, im.name AS ini_name, im.gender AS ini_gender, age_in_full_years(im.birth_date) AS ini_age, "
    "im.current_residence AS ini_residence, im.highest_education AS ini_edu, im.annual_income AS ini_income, "
    "tm.id AS tgt_id, tm.name AS tgt_name, tm.gender AS tgt_gender, age_in_full_years(tm.birth_date) AS tgt_age, "
    "tm.current_residence AS tgt_residence, tm.highest_education AS tgt_edu, tm.annual_income AS tgt_income "
    "FROM match_applications a "
    "JOIN matchmakers mm ON mm.id = a.from_matchmaker_id "
    "JOIN members im ON im.id = a.initiator_client_id "
    "JOIN members tm ON tm.id = a.target_client_id "
    "WHERE a.to_matchmaker_id = ? AND a.status = ? "
    "ORDER BY a.created_at DESC";

// Binds the new status, the id and the status expected now. A row that has already been settled
// matches nothing, which is not an SQL error: the caller has to look at changes() or have read the
// row as pending in the same transaction.
constexpr std::string_view kSettleSql = "UPDATE match_applications SET status = ? WHERE id = ? AND status = ?";
constexpr std::string_view kPending = "pending";
// One answer for an unknown id and for an application that is no longer pending.
constexpr std::string_view kGone = "申请不存在或已处理";

ojson opt(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt(const std::optional<std::int64_t>& v) { return v ? ojson(*v) : ojson(nullptr); }

// One client of a pending application; `name_key` / `name` are "maskedName" or the full "name".
ojson client_brief(std::int64_t id, const char* name_key, std::string name, const std::string& gender,
                   const std::optional<std::int64_t>& age, const std::optional<std::string>& residence,
                   const std::optional<std::string>& education, const std::optional<std::int64_t>& income) {
  ojson out = ojson::object();
  out["id"] = id;
  out[name_key] = std::move(name);
  out["gender"] = gender;
  out["age"] = opt(age);
  out["currentResidence"] = opt(residence);
  out["highestEducation"] = opt(education);
  out["annualIncome"] = opt(income);
  return out;
}

// Turns a row into the page's form, with the two clients as nested objects. The initiator's name
// is cut to its first character plus two asterisks, whatever its length ("ABC" becomes "A**"), and
// goes under another key than the target's full name, so the page can tell which it got.
ojson pending_json(const PendingRow& r) {
  ojson out = ojson::object();
  out["id"] = r.app_id;
  out["reqType"] = r.req_type;
  out["status"] = r.status;
  out["createdAt"] = r.created_at;
  out["fromMatchmakerId"] = r.from_matchmaker_id;
  out["fromMatchmakerName"] = r.from_matchmaker_name;
  out["toMatchmakerId"] = r.to_matchmaker_id;
  out["initiator"] = client_brief(r.ini_id, "maskedName", fmt::format("{}**", text::first_chars(r.ini_name, 1)),
                                  r.ini_gender, r.ini_age, r.ini_residence, r.ini_edu, r.ini_income);
  out["target"] = client_brief(r.tgt_id, "name", r.tgt_name, r.tgt_gender, r.tgt_age, r.tgt_residence, r.tgt_edu,
                               r.tgt_income);
  return out;
}

// The work order of an application inside a transaction of its own; DATABASE_ERROR on failure.
AppResult<void> open_work_order_now(const db::PoolHandle& pool, const MatchApplication& a, std::int64_t account_id) {
  // Used when both sides are the same matchmaker: no application row is written and there is no
  // co-matchmaker, and from_matchmaker_id can stand as the owner because it equals
  // to_matchmaker_id.
  auto tx = db::WriteTransaction::begin(pool);
  if (!tx) return fail(AppError::database(tx.error()));
  auto uid = insert_work_order_from_application(tx->connection(), std::nullopt, a.req_type, account_id, a.initiator_client_id,
                                                a.target_client_id, a.from_matchmaker_id);
  if (!uid) return fail(AppError::database(uid.error()));
  if (auto c = tx->commit(); !c) return fail(AppError::database(c.error()));
  // Kicked after the commit, when the rows written above are visible to other connections.
  sync::kick_outbound_drain();
  return {};
}

// Approval: the pending row read, settled and turned into its work order in one transaction.
AppResult<void> approve(const db::PoolHandle& pool, std::int64_t application_id) {
  // Looked up before the transaction begins, so a missing identity fails without opening one. This
  // is the account that approves; it can differ from to_matchmaker_id, since handle_application
  // compares the two for staff roles only.
  auto me = current_matcher_db_id();
  if (!me) return fail(me.error());
  auto tx = db::WriteTransaction::begin(pool);
  if (!tx) return fail(AppError::database(tx.error()));
  db::Connection& conn = tx->connection();

  MatchApplication a;
  {
    // The block ends the reading statement before the row it read is updated.
    auto st = conn.prepare(
        "SELECT req_type, initiator_client_id, target_client_id, from_matchmaker_id, to_matchmaker_id "
        "FROM match_applications WHERE id = ? AND status = ?");
    if (!st) return fail(AppError::unknown(std::string(kGone)));
    st->bind_all(application_id, kPending);
    auto row = st->step();
    // The status condition is part of the query, so no row means either an unknown id or an
    // application already settled. A failed step gets the same answer.
    if (!row || !*row) return fail(AppError::unknown(std::string(kGone)));
    auto read = models::read_row(kApplicationSpec, *st);
    if (!read) return fail(AppError::database(read.error()));
    a = std::move(*read);
  }
  // In a collaboration the matchmaker who asked stays on as co-matchmaker. If 3 asks 5, the order
  // is owned by 5 with 3 beside it; for another type it is owned by 5 alone.
  std::optional<std::int64_t> co;
  if (a.req_type == "collaboration") co = a.from_matchmaker_id;
  // Needs no look at changes(), unlike reject_application, because this transaction has just read
  // the row as pending. The update and the work order commit together, so an application is not
  // left approved without its order.
  if (auto r = conn.execute(kSettleSql, "approved", application_id, kPending); !r) {
    return fail(AppError::database(r.error()));
  }
  auto uid = insert_work_order_from_application(conn, co, a.req_type, *me, a.initiator_client_id,
                                                a.target_client_id, a.to_matchmaker_id);
  if (!uid) return fail(AppError::database(uid.error()));
  if (auto c = tx->commit(); !c) return fail(AppError::database(c.error()));
  sync::kick_outbound_drain();
  return {};
}

// A single statement, so it needs no transaction around it. Its status condition does the work of
// approve's read: of two rejections of one application, the second changes no row and is refused.
AppResult<void> reject_application(const db::PoolHandle& pool, std::int64_t application_id) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  if (auto r = (*conn)->execute(kSettleSql, "rejected", application_id, kPending); !r) {
    return fail(AppError::database(r.error()));
  }
  // Read on the connection that ran the update, before another statement can replace the count.
  if ((*conn)->changes() == 0) return fail(AppError::unknown(std::string(kGone)));
  return {};
}

}  // namespace

db::DbValue<std::string> insert_work_order_from_application(db::Connection& conn,
                                                            std::optional<std::int64_t> co_matchmaker_id,
                                                            const std::string& work_order_type,
                                                            std::int64_t account_id, std::int64_t initiator_member_id,
                                                            std::int64_t target_member_id,
                                                            std::int64_t owner_matchmaker_id) {
  NewWorkOrder order;
  // Two separate ids: the batch holds this order alone, and the uid is what the sync and the
  // callers know the order by.
  order.batch_id = crypto::uuid_v4();
  order.work_order_uid = crypto::uuid_v4();
  order.initiator_member_id = initiator_member_id;
  order.target_member_id = target_member_id;
  order.ai_match_score = 0.0;
  order.work_order_type = work_order_type;
  order.owner_matchmaker_id = owner_matchmaker_id;
  order.co_matchmaker_id = co_matchmaker_id;
  // The insert comes before the publish, which names the order by its uid. Both run on the
  // caller's connection and so stand or fall with its commit; the caller kicks the drain
  // afterwards.
  if (auto r = insert_match_work_order(conn, order); !r) return std::unexpected(r.error());
  (void)sync::publish_work_order_upsert(conn, order.work_order_uid, account_id);
  // Returned whatever the publish answered, as its result is dropped; an error from here means the
  // insert failed.
  return order.work_order_uid;
}

// Checks the type's length first, then the role, and only then opens the pool. After that it takes
// one of two roads: an order at once for a single matchmaker, or a stored application that waits
// for the other one.
AppResult<void> apply_for_match(const SharedPool& shared, const MatchApplication& a) {
  // The same-matchmaker road stores the type as the work order's without the table's CHECK.
  if (text_bounds::over(a.req_type, text_bounds::kShortChars))
    return fail(text_bounds::too_long("申请类型", text_bounds::kShortChars));
  auto role = current_verified_role();
  if (!role) return fail(role.error());
  // Staff must be the asking side themselves; other roles may apply on behalf of another
  // matchmaker.
  if (is_staff_role(*role)) {
    auto me = current_matcher_db_id();
    if (!me) return fail(me.error());
    if (*me != a.from_matchmaker_id) return fail(AppError::forbidden("无权为其他红娘的客户发起匹配申请"));
  }
  auto opened = get_pool(shared);
  if (!opened) return fail(opened.error());
  const db::PoolHandle& pool = *opened;
  // This road ends here: no application is stored, so there is nothing to approve and no
  // "match.apply" event is recorded. The account passed on is the one logged in, which for a role
  // other than staff need not be the matchmaker named in the application.
  if (a.from_matchmaker_id == a.to_matchmaker_id) {
    auto me = current_matcher_db_id();
    if (!me) return fail(me.error());
    return open_work_order_now(pool, a, *me);
  }
  {
    // The block gives the connection back before the audit call below is handed the pool.
    auto conn = pool->acquire();
    if (!conn) return fail(AppError::database(conn.error()));
    // No status is named, so the row gets the table's default. The pending list and both settling
    // roads look for "pending", so the row is found by them only while that default is the same
    // word.
    auto r = (*conn)->execute(
        "INSERT INTO match_applications (req_type, initiator_client_id, target_client_id, from_matchmaker_id, "
        "to_matchmaker_id) VALUES (?, ?, ?, ?, ?)",
        a.req_type, a.initiator_client_id, a.target_client_id, a.from_matchmaker_id, a.to_matchmaker_id);
    if (!r) return fail(AppError::database(r.error()));
  }
  ojson payload = {{"req_type", a.req_type},
                   {"initiator_client_id", a.initiator_client_id},
                   {"target_client_id", a.target_client_id}};
  // Recorded after the insert has gone through. Nothing is checked here, so the application stands
  // and success is returned whatever becomes of the audit entry.
  record_audit_event_or_log(pool, "match.apply", a.from_matchmaker_id, std::nullopt, payload);
  return {};
}

// Checks the right to decide, runs the decision, then audits it. The checks come in that order, so
// staff naming an unknown application hear that it does not exist even when the action is invalid
// as well.
AppResult<void> handle_application(const db::PoolHandle& pool, std::int64_t application_id,
                                   const std::string& action) {
  auto role = current_verified_role();
  if (!role) return fail(role.error());
  if (is_staff_role(*role)) {
    auto me = current_matcher_db_id();
    if (!me) return fail(me.error());
    // Lives only inside this branch, so the connection is back in the pool before approve begins
    // its write transaction.
    auto conn = pool->acquire();
    if (!conn) return fail(AppError::database(conn.error()));
    // Looks at the addressee alone, not at the status: an application already settled passes here
    // and is refused later with kGone. The outer result carries a database error, the inner one is
    // empty when no row has the id.
    auto to = (*conn)->query_int("SELECT to_matchmaker_id FROM match_applications WHERE id = ?", application_id);
    if (!to) return fail(AppError::database(to.error()));
    if (!*to) return fail(AppError::unknown("申请不存在"));
    if (**to != *me) return fail(AppError::forbidden("无权处理其他红娘的匹配申请"));
  }
  AppResult<void> outcome;
  if (action == "reject") {
    outcome = reject_application(pool, application_id);
  } else if (action == "approve") {
    outcome = approve(pool, application_id);
  } else {
    // Returns at once, so an unknown action changes nothing and leaves no audit entry.
    return fail(AppError::unknown(fmt::format("无效的 action：{}，期望 '{}' 或 '{}'", action, "approve", "reject")));
  }
  // A refused or failed decision is not audited.
  if (!outcome) return outcome;
  // The event name is the same for both decisions, so the action in the payload is what tells a
  // rejection from an approval.
  ojson payload = {{"application_id", application_id}, {"action", action}};
  record_audit_event_or_log(pool, "application.approve", std::nullopt, std::nullopt, payload);
  return {};
}

// Returns an empty array when nothing is pending. The query uses inner joins, so an application
// whose asking matchmaker or either client no longer has a row is left out of the list.
AppResult<ojson> get_pending_applications(const db::PoolHandle& pool, std::int64_t matchmaker_id) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  auto st = (*conn)->prepare(kPendingSql);
  if (!st) return fail(AppError::database(st.error()));
  st->bind_all(matchmaker_id, kPending);
  ojson out = ojson::array();
  for (;;) {
    auto row = st->step();
    // An error partway drops the rows already gathered; the page gets the whole list or an error.
    if (!row) return fail(AppError::database(row.error()));
    if (!*row) break;
    auto pending = models::read_row(kPendingSpec, *st);
    if (!pending) return fail(AppError::database(pending.error()));
    out.push_back(pending_json(*pending));
  }
  return out;
}

void register_workflow_commands(Catalogue& catalogue) {
  catalogue.add("apply_for_match", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    MatchApplication a;
    a.req_type = call.args.required<std::string>("reqType");
    a.initiator_client_id = call.args.required<std::int64_t>("initiatorClientId");
    a.target_client_id = call.args.required<std::int64_t>("targetClientId");
    a.from_matchmaker_id = call.args.required<std::int64_t>("fromMatchmakerId");
    a.to_matchmaker_id = call.args.required<std::int64_t>("toMatchmakerId");
    // Passes the shared pool unopened, because apply_for_match makes its length and identity
    // checks before it opens it. The two commands below open the pool first, so for them a pool
    // error comes ahead of any other check of the call's values.
    return reply_with(apply_for_match(call.shared_pool(), a));
  });
  catalogue.add("handle_application", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto id = call.args.required<std::int64_t>("applicationId");
    auto action = call.args.required<std::string>("action");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(handle_application(*pool, id, action));
  });
  catalogue.add("get_pending_applications", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto matchmaker = call.args.required<std::int64_t>("matchmakerId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(get_pending_applications(*pool, matchmaker));
  });
}

}  // namespace corvalen
