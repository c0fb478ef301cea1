/*
 * Reads work orders, their progress records and the open work order of a pair of clients, and
 * turns them into command replies. Field tables tie each struct member to a JSON name and a
 * column; the same tables drive the row reader and the JSON writer, with shorter views of them
 * where source columns must stay out of the reply. A client without a member row here is filled
 * from the snapshot stored on the work order, after the read and before the JSON is written. The
 * commands check the caller's role or access before they return rows, and hold a pooled connection
 * only for the statement at hand.
 */
#include "commands/match_progress/query.hpp"

#include "models/int32_field.hpp"

#include <array>

#include <fmt/format.h>

#include "commands/list_bounds.hpp"
#include "commands/match_progress/access.hpp"
#include "db/sql_text.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "models/enums.hpp"
#include "sync/work_order_payload.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

using models::field;
using models::Field;
using models::FieldOptions;
using models::RecordSpec;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kTarget = "corvalen::commands::match_progress::query";
// For fields that the statement does not select: reading a row accepts the absent column, and
// apply_peer_profile supplies the value later.
constexpr FieldOptions kNoColumnNeeded{.column_may_be_missing = true};

// JSON name first, column name second. The order is part of the contract: the first 20 entries are
// what the page receives, and the last three are only read so that the snapshot can be matched to
// a side. A new page field therefore goes before initiatorClientUid, and the count given to
// first() below must grow with it.
const std::array<Field<WorkOrderListRow>, 23> kListRowFields = {
    field<&WorkOrderListRow::id>("id", "id"),
    field<&WorkOrderListRow::initiator_id>("initiatorId", "initiator_id"),
    field<&WorkOrderListRow::initiator_name>("initiatorName", "initiator_name"),
    field<&WorkOrderListRow::initiator_gender>("initiatorGender", "initiator_gender"),
    field<&WorkOrderListRow::target_id>("targetId", "target_id"),
    field<&WorkOrderListRow::target_name>("targetName", "target_name"),
    field<&WorkOrderListRow::target_gender>("targetGender", "target_gender"),
    field<&WorkOrderListRow::ai_match_score>("aiMatchScore", "ai_match_score"),
    field<&WorkOrderListRow::status>("status", "status"),
    field<&WorkOrderListRow::termination_reason>("terminationReason", "termination_reason"),
    field<&WorkOrderListRow::owner_matchmaker_id>("ownerMatchmakerId", "owner_matchmaker_id"),
    field<&WorkOrderListRow::initiator_matchmaker_id>("initiatorMatchmakerId", "initiator_matchmaker_id"),
    field<&WorkOrderListRow::target_matchmaker_id>("targetMatchmakerId", "target_matchmaker_id"),
    field<&WorkOrderListRow::notes>("notes", "notes"),
    field<&WorkOrderListRow::updated_at>("updatedAt", "updated_at"),
    field<&WorkOrderListRow::created_at>("createdAt", "created_at"),
    field<&WorkOrderListRow::matchmaker_name>("matchmakerName", "matchmaker_name"),
    field<&WorkOrderListRow::history_incomplete>("historyIncomplete", "history_incomplete"),
    field<&WorkOrderListRow::peer_profile_side>("peerProfileSide", "peer_profile_side", kNoColumnNeeded),
    field<&WorkOrderListRow::peer_profile_captured_at>("peerProfileCapturedAt", "peer_profile_captured_at",
                                                       kNoColumnNeeded),
    field<&WorkOrderListRow::initiator_client_uid>("initiatorClientUid", "initiator_client_uid"),
    field<&WorkOrderListRow::target_client_uid>("targetClientUid", "target_client_uid"),
    field<&WorkOrderListRow::peer_profile_snapshot>("peerProfileSnapshot", "peer_profile_snapshot"),
};
// Reads rows with all 23 fields; the spec after it writes the reply with the leading 20. Both
// refer to the table above, which has to be defined before them.
const RecordSpec<WorkOrderListRow> kListRowSpec{"WorkOrderListRow", kListRowFields};
// The page record: the row without the three fill-in sources.
const RecordSpec<WorkOrderListRow> kListItemSpec{"WorkOrderListItem", std::span(kListRowFields).first(20)};

// Laid out like the list table: 24 reply fields, then the three snapshot sources. The member ids
// come from the aliases initiator_local_id and target_local_id of the detail statement. The
// statement selects no column for peerProfileSide and peerProfileCapturedAt; fill_peer_side sets
// them when a snapshot is used.
const std::array<Field<WorkOrderDetailView>, 27> kDetailFields = {
    field<&WorkOrderDetailView::id>("id", "id"),
    field<&WorkOrderDetailView::batch_id>("batchId", "batch_id"),
    field<&WorkOrderDetailView::initiator_member_id>("initiatorMemberId", "initiator_local_id"),
    field<&WorkOrderDetailView::initiator_name>("initiatorName", "initiator_name"),
    field<&WorkOrderDetailView::initiator_gender>("initiatorGender", "initiator_gender"),
    field<&WorkOrderDetailView::initiator_birth_date>("initiatorBirthDate", "initiator_birth_date"),
    field<&WorkOrderDetailView::initiator_annual_income>("initiatorAnnualIncome", "initiator_annual_income"),
    field<&WorkOrderDetailView::initiator_avatar_url>("initiatorAvatarUrl", "initiator_avatar_url"),
    field<&WorkOrderDetailView::target_member_id>("targetMemberId", "target_local_id"),
    field<&WorkOrderDetailView::target_name>("targetName", "target_name"),
    field<&WorkOrderDetailView::target_gender>("targetGender", "target_gender"),
    field<&WorkOrderDetailView::target_birth_date>("targetBirthDate", "target_birth_date"),
    field<&WorkOrderDetailView::target_annual_income>("targetAnnualIncome", "target_annual_income"),
    field<&WorkOrderDetailView::target_avatar_url>("targetAvatarUrl", "target_avatar_url"),
    field<&WorkOrderDetailView::ai_match_score>("aiMatchScore", "ai_match_score"),
    field<&WorkOrderDetailView::status>("status", "status"),
    field<&WorkOrderDetailView::termination_reason>("terminationReason", "termination_reason"),
    field<&WorkOrderDetailView::owner_matchmaker_id>("ownerMatchmakerId", "owner_matchmaker_id"),
    field<&WorkOrderDetailView::owner_matchmaker_name>("ownerMatchmakerName", "owner_matchmaker_name"),
    field<&WorkOrderDetailView::notes>("notes", "notes"),
    field<&WorkOrderDetailView::created_at>("createdAt", "created_at"),
    field<&WorkOrderDetailView::history_incomplete>("historyIncomplete", "history_incomplete"),
    field<&WorkOrderDetailView::peer_profile_side>("peerProfileSide", ""),
    field<&WorkOrderDetailView::peer_profile_captured_at>("peerProfileCapturedAt", ""),
    field<&WorkOrderDetailView::initiator_client_uid>("initiatorClientUid", "initiator_client_uid"),
    field<&WorkOrderDetailView::target_client_uid>("targetClientUid", "target_client_uid"),
    field<&WorkOrderDetailView::peer_profile_snapshot>("peerProfileSnapshot", "peer_profile_snapshot"),
};
const RecordSpec<WorkOrderDetailView> kDetailRowSpec{"WorkOrderDetailView", kDetailFields};
// The count 24 ends the view at peerProfileCapturedAt, so neither the client uids nor the raw
// snapshot reach the reply.
const RecordSpec<WorkOrderDetailView> kDetailSpec{"WorkOrderDetailView", std::span(kDetailFields).first(24)};

// One table serves both directions here: all nine fields are selected by
// get_match_progress_records and all nine are written to the reply.
const std::array<Field<ProgressRecord>, 9> kProgressFields = {
    field<&ProgressRecord::id>("id", "id"),
    field<&ProgressRecord::match_work_order_id>("matchWorkOrderId", "match_work_order_id"),
    field<&ProgressRecord::record_time>("recordTime", "record_time"),
    field<&ProgressRecord::raw_input_text>("rawInputText", "raw_input_text"),
    field<&ProgressRecord::extracted_progress>("extractedProgress", "extracted_progress"),
    field<&ProgressRecord::ai_advice>("aiAdvice", "ai_advice"),
    field<&ProgressRecord::ai_script>("aiScript", "ai_script"),
    field<&ProgressRecord::score_delta>("scoreDelta", "score_delta"),
    field<&ProgressRecord::is_ai_generated>("isAiGenerated", "is_ai_generated"),
};
const RecordSpec<ProgressRecord> kProgressSpec{"ProgressRecord", kProgressFields};

// The LEFT JOINs keep a work order whose client has no member row; its name, gender and id then
// come back null, which is what apply_peer_profile looks for. The scope value is bound four times:
// null switches the filter off, and a matchmaker id keeps orders that this matchmaker owns or in
// which either client belongs to them. The matchmaker name is the owner's, else that of the
// initiator's matchmaker. The braces take the history_incomplete column when the text is built.
constexpr std::string_view kListSqlTemplate =
    "SELECT\n"
    "               o.id,\n"
    "               im.id                      AS initiator_id,\n"
    "               im.name                    AS initiator_name,\n"
    "               im.gender                  AS initiator_gender,\n"
    "               tm.id                      AS target_id,\n"
    "               tm.name                    AS target_name,\n"
    "               tm.gender                  AS target_gender,\n"
    "               o.ai_match_score,\n"
    "               o.status,\n"
    "               o.termination_reason,\n"
    "               o.owner_matchmaker_id,\n"
    "               im.matchmaker_id           AS initiator_matchmaker_id,\n"
    "               tm.matchmaker_id           AS target_matchmaker_id,\n"
    "               o.notes,\n"
    "               o.updated_at,\n"
    "               o.created_at,\n"
    "               COALESCE(owner_mm.name, initiator_mm.name) AS matchmaker_name,\n"
    "               o.initiator_client_uid,\n"
    "               o.target_client_uid,\n"
    "               o.peer_profile_snapshot,\n"
    "               {}\n"
    "           FROM match_work_orders o\n"
    "           LEFT JOIN members im ON im.client_uid = o.initiator_client_uid\n"
    "           LEFT JOIN members tm ON tm.client_uid = o.target_client_uid\n"
    "           LEFT JOIN matchmakers owner_mm ON owner_mm.id = o.owner_matchmaker_id\n"
    "           LEFT JOIN matchmakers initiator_mm ON initiator_mm.id = im.matchmaker_id\n"
    "           WHERE o.tombstoned_at IS NULL\n"
    "             AND (? IS NULL\n"
    "                  OR o.owner_matchmaker_id = ?\n"
    "                  OR im.matchmaker_id = ?\n"
    "                  OR tm.matchmaker_id = ?)\n"
    "           ORDER BY o.updated_at DESC\n"
    "           LIMIT ?";

// Selects one order by id, with more client columns than the list: birth date, income and avatar
// for both sides. Tombstoned orders are excluded, so an empty result means either tombstoned or
// absent, and get_match_work_order_detail tells the two apart afterwards.
constexpr std::string_view kDetailSqlTemplate =
    "SELECT\n"
    "               o.id,\n"
    "               o.batch_id,\n"
    "               im.id          AS initiator_local_id,\n"
    "               im.name        AS initiator_name,\n"
    "               im.gender      AS initiator_gender,\n"
    "               im.birth_date  AS initiator_birth_date,\n"
    "               im.annual_income AS initiator_annual_income,\n"
    "               im.avatar_url  AS initiator_avatar_url,\n"
    "               tm.id          AS target_local_id,\n"
    "               tm.name        AS target_name,\n"
    "               tm.gender      AS target_gender,\n"
    "               tm.birth_date  AS target_birth_date,\n"
    "               tm.annual_income AS target_annual_income,\n"
    "               tm.avatar_url  AS target_avatar_url,\n"
    "               o.ai_match_score,\n"
    "               o.status,\n"
    "               o.termination_reason,\n"
    "               o.owner_matchmaker_id,\n"
    "               mm.name       AS owner_matchmaker_name,\n"
    "               o.notes,\n"
    "               o.created_at,\n"
    "               o.initiator_client_uid,\n"
    "               o.target_client_uid,\n"
    "               o.peer_profile_snapshot,\n"
    "               {}\n"
    "           FROM match_work_orders o\n"
    "           LEFT JOIN members im ON im.client_uid = o.initiator_client_uid\n"
    "           LEFT JOIN members tm ON tm.client_uid = o.target_client_uid\n"
    "           LEFT JOIN matchmakers mm ON mm.id = o.owner_matchmaker_id\n"
    "           WHERE o.id = ? AND o.tombstoned_at IS NULL";

// The text is formatted on the first call and kept. Initialisation of a local static is
// thread-safe, so concurrent first calls need no lock.
const std::string& detail_sql() {
  static const std::string sql = fmt::format(fmt::runtime(kDetailSqlTemplate), HISTORY_INCOMPLETE_SQL);
  return sql;
}

// Every row of `st` read as a record; the first failing row ends the read with its text.
template <typename R>
std::expected<std::vector<R>, std::string> read_all(db::Statement& st, const RecordSpec<R>& spec) {
  std::vector<R> out;
  // Column positions are worked out once, on the first row, and reused for the rest. A result
  // without rows never needs them and returns an empty vector.
  std::optional<std::vector<int>> layout;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    // A step has three outcomes: an error, true for a row, and false at the end. The end is the
    // only successful way out of the loop.
    if (!*row) return out;
    if (!layout) layout = models::row_layout(spec, st);
    auto record = models::read_row(spec, st, *layout);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
}

enum class PeerSide { Initiator, Target };

// The client snapshot of a work order together with the side it stands for.
struct PeerProfile {
  PeerSide side;
  sync::ClientSnapshot snapshot;
};

// The side to fill from the row's snapshot: it names exactly one client uid and that client has
// no member row here (the local row wins).
template <typename Row>
std::optional<PeerProfile> peer_profile_of(const Row& row) {
  if (!row.peer_profile_snapshot) return std::nullopt;
  auto snapshot = sync::parse_client_snapshot(*row.peer_profile_snapshot);
  // A snapshot that cannot be parsed is treated like none: the row is still returned, with that
  // side left as the joins gave it.
  if (!snapshot) return std::nullopt;
  const bool initiator = row.initiator_client_uid == snapshot->client_uid;
  const bool target = row.target_client_uid == snapshot->client_uid;
  // Equal flags mean that the snapshot's uid fits neither side or both, so no side can be chosen.
  // With initiator A and target B, a snapshot of A gives true and false and passes; a snapshot of
  // C gives false and false and stops here.
  if (initiator == target) return std::nullopt;
  // The name shows whether the join found a member row. Once it has a value, the local data stays
  // as it is, even where the snapshot differs.
  if ((initiator ? row.initiator_name : row.target_name).has_value()) return std::nullopt;
  return PeerProfile{initiator ? PeerSide::Initiator : PeerSide::Target, std::move(*snapshot)};
}

// Fills name, gender, member id and the side marker of `row`; returns what was applied.
template <typename Row>
std::optional<PeerProfile> fill_peer_side(Row& row, std::optional<std::int64_t> Row::*initiator_id,
                                          std::optional<std::int64_t> Row::*target_id) {
  // The member-id fields arrive as member pointers because the two row types name them
  // differently: initiator_id in the list, initiator_member_id in the detail. The other fields
  // used here have the same names in both types, so the template can address them directly.
  auto peer = peer_profile_of(row);
  if (!peer) return std::nullopt;
  const bool initiator = peer->side == PeerSide::Initiator;
  const auto& profile = peer->snapshot.profile;
  (initiator ? row.initiator_name : row.target_name) = profile.name;
  (initiator ? row.initiator_gender : row.target_gender) = profile.gender;
  (row.*(initiator ? initiator_id : target_id)).reset();
  // These two stay unset unless a snapshot was applied, so a reader of the reply can tell snapshot
  // data from local data and see when it was captured. The member id is cleared above because
  // there is no local member to open.
  row.peer_profile_side = initiator ? "initiator" : "target";
  row.peer_profile_captured_at = peer->snapshot.captured_at;
  return peer;
}

// None becomes an explicit JSON null, so the key or reply value is present either way.
ojson optional_id_json(const std::optional<std::int64_t>& id) { return id ? ojson(*id) : ojson(nullptr); }

}  // namespace

const models::RecordSpec<WorkOrderListRow>& work_order_list_row_spec() { return kListRowSpec; }
const models::RecordSpec<ProgressRecord>& progress_record_spec() { return kProgressSpec; }

// Writes through the 20-field view. The uids and the snapshot remain in the struct after
// apply_peer_profile but are not part of the output.
ojson work_order_list_item_json(const WorkOrderListItem& item) { return models::write_record(kListItemSpec, item); }
ojson work_order_detail_json(const WorkOrderDetailView& view) { return models::write_record(kDetailSpec, view); }
ojson progress_record_json(const ProgressRecord& record) { return models::write_record(kProgressSpec, record); }

// A null workOrderId tells the page that no open work order was found for this target.
ojson pair_work_order_entry_json(const PairWorkOrderEntry& entry) {
  ojson out = ojson::object();
  out["targetId"] = entry.target_id;
  out["workOrderId"] = optional_id_json(entry.work_order_id);
  return out;
}

// Takes five parameters in this order: the scope four times, then the row limit. Whoever runs the
// text has to bind them all.
const std::string& work_order_list_sql() {
  static const std::string sql = fmt::format(fmt::runtime(kListSqlTemplate), HISTORY_INCOMPLETE_SQL);
  return sql;
}

// Has to run after the row was read with the full row spec, since it depends on the client uids
// and the snapshot. The list shows no birth date, income or avatar, so the shared fill is enough.
void apply_peer_profile(WorkOrderListRow& row) {
  fill_peer_side(row, &WorkOrderListRow::initiator_id, &WorkOrderListRow::target_id);
}

// Adds the three columns that only the detail has. They are written to the side that was filled;
// the other side keeps the values of its member row.
void apply_peer_profile(WorkOrderDetailView& view) {
  auto peer = fill_peer_side(view, &WorkOrderDetailView::initiator_member_id, &WorkOrderDetailView::target_member_id);
  // No snapshot was applied, so the joined columns stand untouched.
  if (!peer) return;
  const auto& profile = peer->snapshot.profile;
  if (peer->side == PeerSide::Initiator) {
    view.initiator_birth_date = profile.birth_date;
    view.initiator_annual_income = profile.annual_income;
    view.initiator_avatar_url = profile.avatar_url;
  } else {
    view.target_birth_date = profile.birth_date;
    view.target_annual_income = profile.annual_income;
    view.target_avatar_url = profile.avatar_url;
  }
}

AppResult<std::vector<WorkOrderListItem>> get_work_orders(const db::PoolHandle& pool) {
  auto role = current_verified_role();
  if (!role) return fail(role.error());
  // None means no restriction. It stays none for an admin role and is bound as null, which makes
  // the first test of the scope filter true for each row.
  std::optional<std::int64_t> scope;
  if (!is_admin_role(*role)) {
    auto me = current_matcher_db_id();
    // Without an id there is nothing to restrict the list to, so the call fails instead of going
    // on with an empty scope, which would select everything.
    if (!me) return fail(me.error());
    scope = *me;
  }
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  auto st = (*conn)->prepare(work_order_list_sql());
  if (!st) return fail(AppError::database(st.error()));
  // The four scope bindings match the four placeholders of the filter, and the limit comes last.
  st->bind_all(scope, scope, scope, scope, kWorkOrderListLimit);
  auto rows = read_all(*st, kListRowSpec);
  if (!rows) return fail(AppError::database(rows.error()));
  for (auto& row : *rows) apply_peer_profile(row);
  // A result as long as the limit is taken as cut off. The statement cannot tell whether more rows
  // exist, so a database with exactly that many matching orders logs the warning too.
  if (static_cast<std::int64_t>(rows->size()) == kWorkOrderListLimit) {
    log::warn(kTarget, "[工单列表] 已达上限 {} 条，结果被截断。真正的分页需要连 UI 一起做（计划 S5）", kWorkOrderListLimit);
  }
  return std::move(*rows);
}

// The gate runs first, so its error wins over the answers about a missing order. After it there
// are three outcomes: the view, the tombstone message, or a not-found error that names the id.
AppResult<WorkOrderDetailView> get_match_work_order_detail(const db::PoolHandle& pool, std::int64_t work_order_id) {
  if (auto gate = check_work_order_view_access(pool, work_order_id); !gate) return fail(gate.error());
  // Puts the work order id in front of the cause, so each database failure of this read has the
  // same form.
  auto failed = [&](const std::string& cause) {
    return AppError::database(fmt::format("查询工单 id={} 失败: {}", work_order_id, cause));
  };
  // Declared outside the block so that the row outlives the statement and the connection. The
  // block returns the connection to the pool before the tombstone check below, which is given the
  // pool and may need a connection itself.
  std::optional<WorkOrderDetailView> view;
  {
    auto conn = pool->acquire();
    if (!conn) return fail(failed(conn.error()));
    auto st = (*conn)->prepare(detail_sql());
    if (!st) return fail(failed(st.error()));
    st->bind(1, work_order_id);
    auto row = st->step();
    if (!row) return fail(failed(row.error()));
    // No row is not an error at this point; view stays empty and the code after the block finds
    // the reason.
    if (*row) {
      auto read = models::read_row(kDetailRowSpec, *st);
      if (!read) return fail(failed(read.error()));
      view = std::move(*read);
    }
  }
  if (view) {
    apply_peer_profile(*view);
    return std::move(*view);
  }
  // The special message needs a successful check that says yes. If the check itself fails, the
  // call falls through to the plain not-found error.
  if (auto tombstoned = is_work_order_tombstoned(pool, work_order_id); tombstoned && *tombstoned) {
    return fail(AppError::unknown(std::string(kTombstonedWorkOrderMessage)));
  }
  return fail(AppError::database(fmt::format("找不到工单 id={}", work_order_id)));
}

// Translates a work order uid into the local id. An unknown uid is a success with no value, while
// a known one is returned only when the caller passes the view gate.
AppResult<std::optional<std::int64_t>> get_work_order_id_by_uid(const db::PoolHandle& pool, const std::string& uid) {
  std::optional<std::int64_t> id;
  {
    auto conn = pool->acquire();
    if (!conn) return fail(AppError::database(conn.error()));
    auto found = (*conn)->query_int("SELECT id FROM match_work_orders WHERE work_order_uid = ?", uid);
    if (!found) return fail(AppError::database(found.error()));
    id = *found;
  }
  // There is no order to check access for, so the empty answer leaves before the gate.
  if (!id) return id;
  if (auto gate = check_work_order_view_access(pool, *id); !gate) return fail(gate.error());
  return id;
}

// Returns the newest record first, and an empty list for a work order without records. The
// selected columns have to cover kProgressFields, since read_all maps them by that table.
AppResult<std::vector<ProgressRecord>> get_match_progress_records(const db::PoolHandle& pool,
                                                                 std::int64_t work_order_id) {
  if (auto gate = check_work_order_view_access(pool, work_order_id); !gate) return fail(gate.error());
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  auto st = (*conn)->prepare(
      "SELECT\n"
      "               id, match_work_order_id, record_time, raw_input_text,\n"
      "               extracted_progress, ai_advice, ai_script, score_delta, is_ai_generated\n"
      "           FROM match_progress_records\n"
      "           WHERE match_work_order_id = ?\n"
      "           ORDER BY record_time DESC");
  if (!st) return fail(AppError::database(st.error()));
  st->bind(1, work_order_id);
  auto records = read_all(*st, kProgressSpec);
  if (!records) return fail(AppError::database(records.error()));
  return std::move(*records);
}

// Finds a work order of two local members that is not terminated, whichever of them is the
// initiator. The inner joins require a member row for both clients, so an order with a
// snapshot-only side is not found here. The ids are bound as a, b, b, a: for 3 and 8 the test
// accepts initiator 3 with target 8 and initiator 8 with target 3. The access check is left to the
// caller, as in find_work_order_for_pair.
AppResult<std::optional<std::int64_t>> find_open_work_order_for_pair(const db::PoolHandle& pool, std::int64_t a,
                                                                    std::int64_t b) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  // Tombstoned work orders are hidden by every view, so they never count as the pair's open one.
  auto id = (*conn)->query_int(
      "SELECT o.id FROM match_work_orders o JOIN members im ON im.client_uid = o.initiator_client_uid "
      "JOIN members tm ON tm.client_uid = o.target_client_uid "
      "WHERE ((im.id = ? AND tm.id = ?) OR (im.id = ? AND tm.id = ?)) AND o.status != ? "
      "AND o.tombstoned_at IS NULL LIMIT 1",
      a, b, b, a, models::work_order_status_label(models::WorkOrderStatus::Terminated));
  if (!id) return fail(AppError::database(id.error()));
  return *id;
}

AppResult<std::optional<std::int64_t>> find_work_order_for_pair(const db::PoolHandle& pool, std::int64_t initiator_id,
                                                               std::int64_t target_id) {
  // Both ids go to the gate in one call, before the lookup runs.
  const std::array<std::int64_t, 2> members = {initiator_id, target_id};
  if (auto gate = check_pair_access(pool, members); !gate) return fail(gate.error());
  return find_open_work_order_for_pair(pool, initiator_id, target_id);
}

AppResult<std::vector<PairWorkOrderEntry>> find_work_orders_for_pairs(const db::PoolHandle& pool,
                                                                     std::int64_t initiator_id,
                                                                     std::span<const std::int64_t> target_ids) {
  if (auto gate = check_pair_access(pool, std::span(&initiator_id, 1)); !gate) return fail(gate.error());
  std::vector<PairWorkOrderEntry> entries;
  entries.reserve(target_ids.size());
  // One entry per target, in the order given and with no work order yet. Targets that the query
  // does not match keep that state, so the reply is as long as the request.
  for (auto id : target_ids) entries.push_back({id, std::nullopt});
  // Leaves before the statement is built, so the IN lists below have at least one placeholder.
  if (target_ids.empty()) return entries;

  // The same list of placeholders is used twice, once for each direction of the pair. For three
  // targets the statement takes 9 parameters: the initiator and three ids, the initiator and three
  // ids again, and the status.
  const std::string in_list = db::sql_placeholders(target_ids.size(), ",");
  const std::string sql = fmt::format(
      "SELECT o.id, im.id, tm.id FROM match_work_orders o JOIN members im ON im.client_uid = o.initiator_client_uid "
      "JOIN members tm ON tm.client_uid = o.target_client_uid "
      "WHERE ((im.id = ? AND tm.id IN ({})) OR (tm.id = ? AND im.id IN ({}))) AND o.status != ? "
      "AND o.tombstoned_at IS NULL",
      in_list, in_list);
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  auto st = (*conn)->prepare(sql);
  if (!st) return fail(AppError::database(st.error()));
  // Parameters are numbered from 1, hence the increment before each use. The order of the binds
  // has to follow the statement from left to right; a change to the WHERE clause needs the same
  // change here.
  int index = 0;
  st->bind(++index, initiator_id);
  for (auto id : target_ids) st->bind(++index, id);
  st->bind(++index, initiator_id);
  for (auto id : target_ids) st->bind(++index, id);
  st->bind(++index, models::work_order_status_label(models::WorkOrderStatus::Terminated));
  for (;;) {
    auto row = st->step();
    if (!row) return fail(AppError::database(row.error()));
    if (!*row) break;
    const std::int64_t work_order = st->get_int(0);
    // The client on the other side from initiator_id. With initiator 5, a row with clients 5 and 9
    // and a row with clients 9 and 5 both give 9.
    const std::int64_t candidate = st->get_int(1) == initiator_id ? st->get_int(2) : st->get_int(1);
    // The IN lists hold only ids from target_ids, so the candidate has an entry here.
    for (auto& entry : entries) {
      if (entry.target_id == candidate) {
        entry.work_order_id = work_order;
        break;
      }
    }
  }
  return entries;
}

// Each handler follows the same path: read the arguments, get the pool, call the function above,
// then answer with its error or with JSON. The functions themselves know nothing of the command
// call, so they can be used with just a pool.
void register_match_progress_query_commands(Catalogue& catalogue) {
  catalogue.add("get_work_orders", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto items = get_work_orders(*pool);
    if (!items) return reject(items.error());
    ReplyJson out = ReplyJson::array();
    // The items go into an array in the order of the query, most recently updated first; with no
    // work orders the reply is an empty array.
    for (const auto& item : *items) out.push_back(work_order_list_item_json(item));
    return out;
  });
  catalogue.add("get_match_work_order_detail", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto id = call.args.required<std::int64_t>("workOrderId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto view = get_match_work_order_detail(*pool, id);
    if (!view) return reject(view.error());
    return work_order_detail_json(*view);
  });
  catalogue.add("get_work_order_id_by_uid", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto uid = call.args.required<std::string>("workOrderUid");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto id = get_work_order_id_by_uid(*pool, uid);
    if (!id) return reject(id.error());
    // An unknown uid therefore answers null and not an error, while a refused gate has already
    // been rejected above.
    return optional_id_json(*id);
  });
  catalogue.add("get_match_progress_records", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto id = call.args.required<std::int64_t>("workOrderId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto records = get_match_progress_records(*pool, id);
    if (!records) return reject(records.error());
    ReplyJson out = ReplyJson::array();
    for (const auto& r : *records) out.push_back(progress_record_json(r));
    return out;
  });
  catalogue.add("find_work_orders_for_pairs", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto initiator = call.args.required<std::int64_t>("initiatorId");
    // The bound on the list also bounds the statement, which binds two parameters per target plus
    // three.
    auto targets = call.args.required_list<std::int64_t>("targetIds", list_bounds::kMatchCandidates);
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto entries = find_work_orders_for_pairs(*pool, initiator, targets);
    if (!entries) return reject(entries.error());
    ReplyJson out = ReplyJson::array();
    for (const auto& e : *entries) out.push_back(pair_work_order_entry_json(e));
    return out;
  });
  catalogue.add("find_work_order_for_pair", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto initiator = call.args.required<std::int64_t>("initiatorId");
    auto target = call.args.required<std::int64_t>("targetId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto id = find_work_order_for_pair(*pool, initiator, target);
    if (!id) return reject(id.error());
    // Null means that the pair has no open work order.
    return optional_id_json(*id);
  });
}

}  // namespace corvalen
