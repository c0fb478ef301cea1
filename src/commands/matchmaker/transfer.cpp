#include "commands/matchmaker/transfer.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "commands/account_db.hpp"
#include "commands/catalogue.hpp"
#include "commands/crm/crm_core.hpp"
#include "commands/crm/sensitive_republish.hpp"
#include "domain/sensitive.hpp"
#include "commands/list_bounds.hpp"
#include "commands/matchmaker/query.hpp"
#include "commands/text_bounds.hpp"
#include "db/sql_text.hpp"
#include "domain/audit.hpp"
#include "domain/identity.hpp"
#include "domain/owner_chain.hpp"
#include "keys/field_crypto.hpp"
#include "sync/custody.hpp"
#include "sync/key_directory.hpp"
#include "sync/member_payload.hpp"
#include "sync/member_versions.hpp"
#include "sync/payload_budget.hpp"
#include "sync/sync_hooks/deferred.hpp"
#include "sync/sync_hooks/member_created.hpp"
#include "sync/sync_hooks/outbound.hpp"
#include "sync/work_order_custody.hpp"
#include "sync/work_order_delivery.hpp"
#include "utils/log.hpp"
#include "utils/json_text.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kTarget = "corvalen::commands::matchmaker::transfer";
constexpr std::string_view kOperation = "批量转移客户";
constexpr std::string_view kKeyUnavailable = "key_unavailable";
constexpr std::string_view kTopUpLabel = "补齐";
constexpr std::string_view kUnnamedOwner = "其他红娘";
constexpr auto kDrainBudget = std::chrono::seconds(10);

constexpr std::string_view kActive = "在职";
constexpr std::string_view kInvited = "未激活";

AppError database(const std::string& text) { return AppError::database(text); }

// After a failed statement inside the transfer's transaction: SQLite may have rolled the whole
// transaction back by itself (disk full, I/O error, out of memory). Going on would let every later
// statement commit on its own, leaving half a transfer; the transfer stops instead.
bool transaction_lost(const db::Connection& conn) { return !conn.in_transaction(); }
AppError lost_transaction_error(const db::Connection& conn) {
  return database(fmt::format("转交事务已被数据库中止，本次转交没有生效: {}", conn.last_error()));
}

void bind_ids(db::Statement& st, const std::vector<std::int64_t>& ids, int first) {
  for (std::size_t i = 0; i < ids.size(); ++i) st.bind(first + static_cast<int>(i), ids[i]);
}

std::string optional_uid_text(const std::optional<std::string>& uid) {
  return uid ? fmt::format("Some(\"{}\")", *uid) : std::string("None");
}

// ---- target checks ------------------------------------------------------------------------------------

AppResult<void> check_target_status(const db::PoolHandle& pool, std::int64_t target) {
  auto status_error = [](const std::string& e) { return database(fmt::format("查询目标红娘状态失败: {}", e)); };
  auto conn = pool->acquire();
  if (!conn) return fail(status_error(conn.error()));
  auto st = (*conn)->prepare("SELECT status FROM matchmakers WHERE id = ?");
  if (!st) return fail(status_error(st.error()));
  st->bind(1, target);
  auto row = st->step();
  if (!row) return fail(status_error(row.error()));
  if (!*row) return fail(AppError::unknown("目标红娘不存在"));
  const auto status = st->get_opt_text(0);
  if (status == kActive) return {};
  if (status == kInvited) return fail(AppError::unknown("未激活（待红娘首次登录后可分配）"));
  return fail(AppError::unknown("该红娘已离职，不可分配"));
}

AppResult<void> check_target(const db::PoolHandle& pool, std::int64_t local, std::int64_t target) {
  if (auto status = check_target_status(pool, target); !status) return status;
  auto children = fetch_child_matchmaker_ids(pool, local);
  if (!children) return fail(database(fmt::format("解析下级归属失败: {}", children.error().message())));
  if (std::find(children->begin(), children->end(), target) == children->end()) {
    return fail(AppError::unknown("该红娘的归属关系尚未建立：请重新登录后重试"));
  }
  // The probe runs before the transaction: no connection is held across the network wait.
  auto keys = sync::fetch_public_keys(target);
  if (!keys) {
    if (keys.error().not_registered()) return fail(AppError::unknown("该红娘还没登录过桌面端，登录后即可分配"));
    log::warn(kTarget, "[Sync] 探测红娘 {} 的公钥失败，转交放行并按未注册语义排队: {}", target, keys.error().message);
  }
  return {};
}

// ---- the moves ----------------------------------------------------------------------------------------

// Steps through every row of `st`, handing each to `on_row` (which may fail the walk).
template <typename OnRow>
db::DbResult each_row(db::Statement& st, OnRow&& on_row) {
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    if (auto taken = on_row(std::as_const(st)); !taken) return taken;
  }
}

// The requested rows that change owner and satisfy `condition`: "SELECT {columns} FROM members
// WHERE id IN (...) AND matchmaker_id IS NOT NULL AND matchmaker_id != ? AND {condition}", the ids
// bound in request order, then the target.
template <typename OnRow>
db::DbResult each_changing_row(db::Connection& conn, const std::vector<std::int64_t>& ids, const std::string& placeholders,
                               std::int64_t target, std::string_view columns, std::string_view condition,
                               OnRow&& on_row) {
  auto st = conn.prepare(fmt::format(
      "SELECT {} FROM members WHERE id IN ({}) AND matchmaker_id IS NOT NULL AND matchmaker_id != ? AND {}", columns,
      placeholders, condition));
  if (!st) return std::unexpected(st.error());
  bind_ids(*st, ids, 1);
  st->bind(static_cast<int>(ids.size()) + 1, target);
  return each_row(*st, std::forward<OnRow>(on_row));
}

struct ProfileRow {
  std::int64_t id = 0;
  std::int64_t owner = 0;
  std::string extra_profile;
  std::optional<std::string> phone_hash;
  std::optional<std::string> wechat_hash;
};

// The contact values of the rows changing owner re-sealed under the target's label, with their
// duplicate-check hashes; a row none of whose values could be re-sealed is left alone.
db::DbResult relabel_changing_rows(db::Connection& conn, const std::vector<std::int64_t>& ids,
                                   const std::string& placeholders, std::int64_t target) {
  std::vector<ProfileRow> rows;
  auto read = each_changing_row(conn, ids, placeholders, target, "id, matchmaker_id, extra_profile, phone_hash, wechat_hash",
                                "extra_profile IS NOT NULL", [&](const db::Statement& st) -> db::DbResult {
                                  rows.push_back({st.get_int(0), st.get_int(1), st.get_text(2), st.get_opt_text(3),
                                                  st.get_opt_text(4)});
                                  return {};
                                });
  if (!read) return read;
  for (auto& row : rows) {
    auto profile = json_text::parse_or_discarded(row.extra_profile);
    if (profile.is_discarded()) {
      log::warn(kTarget, "[转交] 客户 {} 的 extra_profile 不是合法 JSON，跳过字段重加密", row.id);
      continue;
    }
    RelabelReport relabel = relabel_sensitive_fields(profile, row.owner, target);
    if (relabel.repaired == 0) continue;
    // A hash is recomputed only for a value re-sealed in this pass; one that cannot be computed
    // keeps the stored hash rather than dropping the client out of the duplicate check.
    auto rehash = [&](std::string_view key, const std::optional<std::string>& plain,
                      const std::optional<std::string>& stored) {
      if (!plain) return stored;
      auto hash = contact_dedup_hash(key, SensitiveFieldChange::changed(*plain), stored, target);
      return hash ? hash : stored;
    };
    auto written = conn.execute(
        "UPDATE members SET extra_profile = ?, phone_hash = ?, wechat_hash = ?, sensitive_revision = "
        "sensitive_revision + 1 WHERE id = ?",
        profile.dump(), rehash("phone", relabel.phone_plaintext, row.phone_hash),
        rehash("wechat", relabel.wechat_plaintext, row.wechat_hash),
        row.id);
    if (!written) return written;
  }
  return {};
}

struct PreviousOwner {
  std::string client_uid;
  std::int64_t owner = 0;
};

db::DbValue<std::vector<PreviousOwner>> read_previous_owners(db::Connection& conn, const std::vector<std::int64_t>& ids,
                                                             const std::string& placeholders, std::int64_t target) {
  std::vector<PreviousOwner> out;
  auto read = each_changing_row(conn, ids, placeholders, target, "client_uid, matchmaker_id", "client_uid IS NOT NULL",
                                [&](const db::Statement& st) -> db::DbResult {
                                  out.push_back({st.get_text(0), st.get_int(1)});
                                  return {};
                                });
  if (!read) return std::unexpected(read.error());
  return out;
}

db::DbValue<std::vector<models::Member>> reread_members(db::Connection& conn, const std::vector<std::int64_t>& ids,
                                                        const std::string& placeholders) {
  std::vector<models::Member> out;
  auto st = conn.prepare(std::string(models::MEMBER_SELECT_SQL) + " AND id IN (" + placeholders + ")");
  if (!st) return std::unexpected(st.error());
  bind_ids(*st, ids, 1);
  auto read = each_row(*st, [&](const db::Statement& row) -> db::DbResult {
    auto member = models::member_from_row(row);
    if (!member) return std::unexpected(member.error());
    out.push_back(std::move(*member));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

// A custody-change notice of an earlier move still in this device's queue: its gate never opened
// (that move's record never left) or it could not be sent yet. Its receiver still holds the client.
struct UnsentNotice {
  std::string event_id;
  std::int64_t receiver_id = 0;
};

// The unsent notices of `local`, by client. A held notice names its client in its gate; one
// without a gate (a recall's) is read from its payload, and left out when it cannot be opened.
db::DbValue<std::map<std::string, std::vector<UnsentNotice>>> unsent_notices(db::Connection& conn, std::int64_t local) {
  std::map<std::string, std::vector<UnsentNotice>> out;
  auto st = conn.prepare(
      "SELECT event_id, receiver_id, awaiting_handover_uid, payload FROM sync_deferred_events "
      "WHERE sender_id = ? AND event_type = 'member_transferred'");
  if (!st) return std::unexpected(st.error());
  st->bind(1, local);
  auto read = each_row(*st, [&](const db::Statement& row) -> db::DbResult {
    std::optional<std::string> uid = row.get_opt_text(2);
    if (!uid) {
      auto plaintext = crypto::decrypt_queue_payload(row.get_text(3));
      if (!plaintext) {
        log::warn(kTarget, "[转交] 在队的托管变更通知 {} 解不开，按原样留在队列: {}", row.get_text(0), plaintext.error().message);
        return {};
      }
      uid = sync::payload_subject_client_uid(json_text::parse_or_discarded(*plaintext));
    }
    if (uid) out[*uid].push_back({row.get_text(0), row.get_int(1)});
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

// Whether `owner`, the client's holder before this transfer, has it on her device as far as this
// device can tell. When she became its holder by a move made here (the latest change kept, at a
// generation up to `generation`, the one before this transfer), she has it only once one of those
// moves' records was uploaded (the upload ledger or its receipt says so) or is being uploaded now.
// A holder who did not become one by a move here (she added the client, or it came with her) has it.
db::DbValue<bool> holds_client(db::Connection& conn, const std::string& uid, std::int64_t owner, std::int64_t generation) {
  auto change = sync::latest_custody_change(conn, uid);
  if (!change) return std::unexpected(change.error());
  if (!*change || (*change)->new_owner != owner) return true;
  for (std::int64_t g = (*change)->backfill_version; g <= generation; ++g) {
    auto sent = conn.query_int(
        "SELECT EXISTS (SELECT 1 FROM sync_uploaded_events WHERE event_id = ?1)\n"
        "OR EXISTS (SELECT 1 FROM client_delivery_states WHERE event_id = ?1 AND state = 'delivered')\n"
        "OR EXISTS (SELECT 1 FROM sync_deferred_events WHERE event_id = ?1\n"
        "AND claimed_at > datetime('now','localtime', ?2))",
        sync::backfill_member_id(uid, g, owner), fmt::format("-{} seconds", sync::kClaimLeaseSeconds));
    if (!sent) return std::unexpected(sent.error());
    if (sent->value_or(0) != 0) return true;
  }
  return false;
}

// Who loses the client with this transfer and must be told, besides its new holder and this
// device: its previous holder when she has it, and the receiver of every unsent notice of an
// earlier move (never told, she has it still). Those notices give way to this transfer's and are
// taken out of the queue; their ids are added to `superseded`.
db::DbValue<std::set<std::int64_t>> losing_holders(db::Connection& conn, const std::string& uid,
                                                   std::optional<std::int64_t> previous, std::int64_t generation,
                                                   std::int64_t target, std::int64_t local,
                                                   const std::vector<UnsentNotice>& unsent,
                                                   std::vector<std::string>& superseded) {
  std::set<std::int64_t> out;
  if (previous && *previous != local && *previous != target) {
    auto holds = holds_client(conn, uid, *previous, generation - 1);
    if (!holds) return std::unexpected(holds.error());
    if (*holds) {
      out.insert(*previous);
    } else {
      log::info(kTarget, "[转交] 客户 {} 上一次转给 {} 的资料还没有送出（那一份会按归属过期作废），不再通知 {} 失去它", uid,
                *previous, *previous);
    }
  }
  for (const auto& notice : unsent) {
    log::info(kTarget, "[Sync] 托管变更通知 {}（客户 {}，告知 {}）已被本次转交取代，撤下不再投递", notice.event_id, uid,
              notice.receiver_id);
    superseded.push_back(notice.event_id);
    if (notice.receiver_id != local && notice.receiver_id != target) out.insert(notice.receiver_id);
  }
  return out;
}

// ---- delivery -----------------------------------------------------------------------------------------

// Queues one member record for the target with its receipt. Failures are logged; a client whose
// event could not be built or was refused has no receipt and shows as unknown. False when the
// transaction is gone, before anything more is written.
bool queue_member_record(db::Connection& conn, nlohmann::json record, std::int64_t local, std::int64_t target) {
  const auto uid = record.find("client_uid");
  const auto version = record.find("backfill_version");
  const bool identifiable = uid != record.end() && uid->is_string() && !uid->get_ref<const std::string&>().empty() &&
                            version != record.end() && version->is_number_integer();
  if (!identifiable) {
    log::warn(kTarget, "[Sync] 转交投递：构造事件失败，跳过一条载荷");
    return true;
  }
  sync::SyncEvent event = sync::backfill_member_event_id(std::move(record), local, target);
  auto queued = sync::queue_stamped_event(conn, event, local, target);
  if (transaction_lost(conn)) return false;
  if (queued) {
    if (queued->queued) {
      sync::record_delivery_receipt(conn, queued->plaintext, event.event_id, local, target, sync::DeliveryState::Pending,
                                    std::nullopt);
    } else {
      sync::record_delivery_receipt(conn, queued->plaintext, event.event_id, local, target, sync::DeliveryState::Failed,
                                    sync::DeferReason::LocalStorage);
    }
    return !transaction_lost(conn);
  }
  log::warn(kTarget, "[Sync] 转交投递：入队失败（{}，该客户会呈现为未知）: {}", event.event_id, queued.error().message);
  if (queued.error().over_budget()) {
    if (auto text = sync::serialize_sync_event(event)) {
      sync::record_delivery_receipt(conn, *text, event.event_id, local, target, sync::DeliveryState::Failed,
                                    sync::DeferReason::Permanent);
    }
  }
  return !transaction_lost(conn);
}

}  // namespace

AppResult<std::int64_t> bump_custody_version(db::Connection& conn, const std::string& client_uid) {
  auto version = conn.query_int(
      "INSERT INTO client_backfill_marks (client_uid, backfill_version, updated_at)\n"
      "VALUES (?, 1, datetime('now','localtime'))\n"
      "ON CONFLICT(client_uid) DO UPDATE SET\n"
      "backfill_version = client_backfill_marks.backfill_version + 1,\n"
      "updated_at = excluded.updated_at\n"
      "RETURNING backfill_version",
      client_uid);
  if (!version) return fail(database(fmt::format("Failed to bump custody version for {}: {}", client_uid, version.error())));
  if (!*version) return fail(database(fmt::format("Failed to bump custody version for {}: no row returned", client_uid)));
  return **version;
}

AppResult<TransferCheck> check_transfer_target(const db::PoolHandle& pool, std::int64_t target) {
  auto local = current_matcher_db_id();
  if (!local) {
    return fail(AppError::unknown(fmt::format("本机身份尚未建立：请重新登录后重试（{}）", local.error().to_string())));
  }
  const bool recall = target == *local;
  if (!recall) {
    if (auto checked = check_target(pool, *local, target); !checked) return fail(checked.error());
  }
  return TransferCheck{*local, recall};
}

AppResult<TransferApplyResult> transfer_clients_apply(const db::PoolHandle& pool,
                                                      const std::vector<std::int64_t>& client_ids,
                                                      std::int64_t target, const TransferCheck& check) {
  const std::int64_t local = check.local_matchmaker_id;
  const bool recall = check.recall_to_self;
  auto tx = db::WriteTransaction::begin(pool);
  if (!tx) return fail(database(tx.error()));
  db::Connection& conn = tx->connection();
  const std::string placeholders = db::sql_placeholders(client_ids.size(), ",");

  if (auto relabelled = relabel_changing_rows(conn, client_ids, placeholders, target); !relabelled) {
    return fail(database(relabelled.error()));
  }
  auto previous = read_previous_owners(conn, client_ids, placeholders, target);
  if (!previous) return fail(database(previous.error()));
  {
    auto st = conn.prepare("UPDATE members SET matchmaker_id = ?, updated_at = datetime('now','localtime') WHERE id IN (" +
                           placeholders + ")");
    if (!st) return fail(database(st.error()));
    st->bind(1, target);
    bind_ids(*st, client_ids, 2);
    if (auto moved = st->run(); !moved) return fail(database(moved.error()));
  }
  auto moved = reread_members(conn, client_ids, placeholders);
  if (!moved) return fail(database(moved.error()));

  // Who must be told of the loss is read before this transfer's own changes are kept. With the
  // notices switched off no notice is queued, and none queued earlier gives way.
  std::vector<std::pair<std::string, std::set<std::int64_t>>> losers;  // per moved client, who loses it
  std::vector<std::string> superseded;
  std::map<std::string, std::vector<UnsentNotice>> unsent;
  if (sync::is_work_order_sync_enabled(conn)) {
    auto read = unsent_notices(conn, local);
    if (!read) return fail(database(read.error()));
    unsent = std::move(*read);
  }
  std::map<std::string, std::int64_t> previous_owner;
  for (const auto& row : *previous) previous_owner.emplace(row.client_uid, row.owner);

  std::map<std::string, std::int64_t> versions;
  for (const auto& member : *moved) {
    if (!member.client_uid || member.client_uid->empty()) {
      log::warn(kTarget, "[转交] 客户 {} 没有 client_uid，无法参与托管世代记账（该行本就不参与同步）", member.id);
      continue;
    }
    auto version = bump_custody_version(conn, *member.client_uid);
    if (!version) return fail(version.error());
    versions[*member.client_uid] = *version;
    auto owner = previous_owner.find(*member.client_uid);
    auto told = losing_holders(conn, *member.client_uid,
                               owner == previous_owner.end() ? std::nullopt : std::optional(owner->second), *version,
                               target, local, unsent[*member.client_uid], superseded);
    if (!told) return fail(database(fmt::format("查询客户 {} 的失去方失败: {}", *member.client_uid, told.error())));
    losers.emplace_back(*member.client_uid, std::move(*told));
    // The client's work orders here follow it too: their owner cache names its new holder, as on
    // every device that learns of the move, so this device's team counts and the copies the
    // top-up builds are those of the new holders. A cache that cannot be rewritten is only logged.
    if (auto owners = sync::recompute_client_work_order_owners(conn, *member.client_uid); !owners) {
      if (transaction_lost(conn)) return fail(lost_transaction_error(conn));
      log::warn(kTarget, "[转交] 客户 {} 的工单归属缓存未能重算: {}", *member.client_uid, owners.error());
    }
  }
  // One version for the whole transfer: an edit of a moved client is judged by whether its own
  // version is ordered before it (made by the previous holder) or after it.
  auto custody_version = sync::next_local_version(conn, local);
  if (!custody_version) return fail(database(fmt::format("记录转交版本失败: {}", custody_version.error())));
  for (const auto& row : *previous) {
    auto version = versions.find(row.client_uid);
    if (version == versions.end()) continue;
    if (auto kept = sync::record_custody_change(conn, {row.client_uid, version->second, row.owner, target, *custody_version});
        !kept) {
      return fail(database(fmt::format("记录转交版本失败: {}", kept.error())));
    }
  }

  auto name = conn.query_text("SELECT name FROM matchmakers WHERE id = ?", target);
  if (!name) return fail(database(name.error()));
  const std::string target_name = name->value_or(std::string(kUnnamedOwner));

  for (const auto& event_id : superseded) {
    if (auto dropped = conn.execute("DELETE FROM sync_deferred_events WHERE event_id = ?", event_id); !dropped) {
      return fail(database(dropped.error()));
    }
  }
  std::vector<CustodyChangeNotice> notices;
  for (const auto& [uid, accounts] : losers) {
    for (std::int64_t account : accounts) {
      notices.push_back({uid, account, target, target_name, versions.at(uid), *custody_version});
    }
  }
  return TransferApplyResult{std::move(*tx), std::move(*moved), std::move(notices), std::move(versions), local, recall};
}

AppResult<TransferDelivery> transfer_clients_deliver(std::int64_t target, const db::PoolHandle& pool,
                                                     TransferApplyResult& applied) {
  db::Connection& conn = applied.transaction.connection();
  const std::int64_t local = applied.local_matchmaker_id;
  TransferDelivery out{local, {}, false};
  if (!applied.recall_to_self) {
    std::vector<nlohmann::json> records;
    for (const auto& member : applied.moved_members) {
      std::optional<std::int64_t> version;
      if (member.client_uid) {
        if (auto it = applied.custody_versions.find(*member.client_uid); it != applied.custody_versions.end()) {
          version = it->second;
        }
      }
      models::Member outgoing = member;
      auto decision = classify_sensitive_for_publish(outgoing);
      if (decision.kind == sync::SensitivePublishDecision::Kind::Defer) {
        log::warn(kTarget, "[转交] 客户 {} 的敏感字段密钥未就绪，本次不带这一份载荷", optional_uid_text(member.client_uid));
        if (auto marked = set_sensitive_sync_pending(conn, kKeyUnavailable, member.id); !marked) {
          log::warn(kTarget, "[转交] 写待发标记失败: {}", marked.error().to_string());
          if (transaction_lost(conn)) return fail(lost_transaction_error(conn));
        }
        out.republish_needed = true;
        continue;
      }
      records.push_back(sync::build_member_payload_with_attachments(conn, outgoing, decision, version, target));
      sync::attach_restated_versions(conn, records.back());
    }
    out.targets = sync::recipient_client_uid_writer(records);
    for (auto& record : records) {
      if (!queue_member_record(conn, std::move(record), local, target)) return fail(lost_transaction_error(conn));
    }
  }
  queue_custody_change_notices(conn, applied.custody_notices, local);
  if (transaction_lost(conn)) return fail(lost_transaction_error(conn));
  top_up_transferred_work_orders(conn, applied.moved_members, applied.custody_versions, local);
  if (transaction_lost(conn)) return fail(lost_transaction_error(conn));
  return out;
}

std::size_t queue_custody_change_notices(db::Connection& conn, const std::vector<CustodyChangeNotice>& notices,
                                         std::int64_t local) {
  if (!sync::is_work_order_sync_enabled(conn)) {
    log::debug(kTarget, "[Sync] 工单同步开关未打开（{}），托管变更通知不入队", sync::kWorkOrderSyncSetting);
    return 0;
  }
  std::size_t written = 0;
  for (const auto& notice : notices) {
    sync::SyncEvent event =
        sync::member_transferred_payload(notice.client_uid, notice.previous_matchmaker_id, notice.new_matchmaker_id,
                                         notice.new_matchmaker_name, notice.backfill_version, local);
    event.data[std::string(sync::kCustodyVersionKey)] = sync::version_json(notice.custody_version);
    std::optional<sync::HandoverGate> hold;
    if (notice.new_matchmaker_id != local) hold = sync::HandoverGate{notice.client_uid, notice.new_matchmaker_id};
    auto queued = sync::queue_stamped_event(conn, event, local, notice.previous_matchmaker_id, hold);
    if (!queued) {
      log::warn(kTarget, "[Sync] 托管变更通知入队失败（客户 {}）：失去方不会收到 —— {}", notice.client_uid, queued.error().message);
    } else if (!queued->queued) {
      log::warn(kTarget, "[Sync] 托管变更通知 {} 未能写入队列（客户 {}）：失去方不会收到，本轮转交仍照常提交", event.event_id,
                notice.client_uid);
    } else {
      ++written;
    }
    if (transaction_lost(conn)) return written;
  }
  if (written > 0) log::info(kTarget, "[Sync] 托管变更通知：{} 台失去方设备已入队", written);
  return written;
}

std::size_t top_up_transferred_work_orders(db::Connection& conn, const std::vector<models::Member>& moved_members,
                                           const std::map<std::string, std::int64_t>& custody_versions,
                                           std::int64_t local) {
  std::vector<std::string> uids;
  for (const auto& member : moved_members) {
    if (member.client_uid && !member.client_uid->empty() && custody_versions.contains(*member.client_uid)) {
      uids.push_back(*member.client_uid);
    }
  }
  if (uids.empty()) return 0;

  const std::string placeholders = db::sql_placeholders(uids.size(), ",");
  std::map<std::string, std::int64_t> generations;  // work-order uid -> generation
  auto read = [&]() -> db::DbResult {
    auto st = conn.prepare(
        "SELECT work_order_uid, initiator_client_uid, target_client_uid\n"
        "FROM match_work_orders\n"
        "WHERE (initiator_client_uid IN (" +
        placeholders + ") OR target_client_uid IN (" + placeholders +
        "))\n"
        "AND tombstoned_at IS NULL\n"
        "AND work_order_uid IS NOT NULL AND work_order_uid != ''");
    if (!st) return std::unexpected(st.error());
    for (std::size_t i = 0; i < uids.size(); ++i) {
      st->bind(static_cast<int>(i) + 1, uids[i]);
      st->bind(static_cast<int>(uids.size() + i) + 1, uids[i]);
    }
    return each_row(*st, [&](const db::Statement& row) -> db::DbResult {
      // Either client uid may be NULL (a work order whose other side never had one): the side
      // found decides the generation.
      std::optional<std::int64_t> generation;
      for (int column : {1, 2}) {
        auto uid = row.get_opt_text(column);
        if (!uid) continue;
        if (auto it = custody_versions.find(*uid); it != custody_versions.end()) {
          generation = std::max(generation.value_or(it->second), it->second);
        }
      }
      if (!generation) return {};
      auto [entry, added] = generations.try_emplace(row.get_text(0), *generation);
      if (!added) entry->second = std::max(entry->second, *generation);
      return {};
    });
  };
  if (auto done = read(); !done) {
    log::warn(kTarget, "[Sync] 补齐：查这批客户的工单失败：{}", done.error());
    return 0;
  }

  std::size_t queued = 0;
  for (const auto& [work_order_uid, generation] : generations) {
    if (!sync::is_work_order_sync_enabled(conn)) continue;
    auto snapshot = sync::build_work_order_snapshot(conn, kTopUpLabel, work_order_uid);
    if (!snapshot) {
      if (transaction_lost(conn)) return queued;
      continue;
    }
    auto legs = sync::fan_out_work_order_upsert(conn, *snapshot, local, generation);
    if (legs) {
      queued += legs->size();
    } else {
      log::warn(kTarget, "[Sync] 补齐：工单 {}（世代 {}）的扇出失败：{}", work_order_uid, generation, legs.error());
    }
    if (transaction_lost(conn)) return queued;
    // Its follow-ups after it: a new holder has none of them yet, and a former holder whose copy a
    // tombstone cleared has lost their texts.
    if (legs) {
      auto history = sync::fan_out_work_order_history(conn, kTopUpLabel, *snapshot, local, generation);
      if (history) {
        queued += *history;
      } else {
        log::warn(kTarget, "[Sync] 补齐：工单 {}（世代 {}）的进展补发失败：{}", work_order_uid, generation, history.error());
      }
      if (transaction_lost(conn)) return queued;
    }
  }
  if (queued > 0) log::info(kTarget, "[Sync] 工单补齐：本次转交连带补发 {} 封（世代见各封的 event_id）", queued);
  return queued;
}

std::vector<sync::ClientDeliveryOutcome> build_delivery_outcomes(
    const std::vector<TransferDeliveryTarget>& targets,
    const std::unordered_map<std::string, sync::DeliveryReceipt>& receipts, std::int64_t receiver_id) {
  std::vector<sync::ClientDeliveryOutcome> out;
  out.reserve(targets.size());
  for (const auto& target : targets) {
    out.push_back(sync::delivery_outcome(target.member_id, target.client_uid, receiver_id, receipts));
  }
  return out;
}

std::vector<sync::ClientDeliveryOutcome> merge_transfer_outcomes(
    const std::vector<std::int64_t>& client_ids, const std::vector<sync::ClientDeliveryOutcome>& outcomes,
    const std::map<std::int64_t, std::optional<std::string>>& uid_by_id, std::int64_t receiver_id) {
  std::vector<sync::ClientDeliveryOutcome> out;
  out.reserve(client_ids.size());
  std::vector<bool> handed_out(outcomes.size(), false);
  for (std::int64_t id : client_ids) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < outcomes.size() && !found; ++i) {
      if (!handed_out[i] && outcomes[i].client_id == id) found = i;
    }
    if (found) {
      handed_out[*found] = true;
      out.push_back(outcomes[*found]);
      continue;
    }
    sync::ClientDeliveryOutcome unknown;
    unknown.client_id = id;
    if (auto it = uid_by_id.find(id); it != uid_by_id.end()) unknown.client_uid = it->second;
    unknown.receiver_id = receiver_id;
    out.push_back(std::move(unknown));
  }
  return out;
}

namespace {

// The transfer's write and what follows its commit, for a checked target: the moves take a
// writer's turn (in a queued write, the one it was handed), which ends with the commit; then the
// republish, the delivery and the audits.
AppResult<std::vector<sync::ClientDeliveryOutcome>> transfer_checked(const SharedPool& shared, const db::PoolHandle& pool,
                                                                     const std::vector<std::int64_t>& client_ids,
                                                                     std::int64_t target, const std::string& operator_name,
                                                                     const TransferCheck& check) {
  auto applied = transfer_clients_apply(pool, client_ids, target, check);
  if (!applied) return fail(applied.error());
  std::map<std::int64_t, std::optional<std::string>> uid_by_id;
  for (const auto& member : applied->moved_members) uid_by_id[member.id] = member.client_uid;

  auto delivery = transfer_clients_deliver(target, pool, *applied);
  if (!delivery) return fail(delivery.error());
  {
    // The transaction's connection goes back with the commit: what follows reads the pool.
    db::WriteTransaction tx = std::move(applied->transaction);
    if (auto committed = tx.commit(); !committed) return fail(database(committed.error()));
  }
  // The republish reads the pending marks through the pool, so it starts only once they are visible.
  if (delivery->republish_needed) spawn_sensitive_republish(pool, delivery->local_matchmaker_id);

  std::vector<sync::ClientDeliveryOutcome> outcomes;
  if (!applied->recall_to_self) {
    const std::int64_t local = delivery->local_matchmaker_id;
    // The clients' records leave with the member drain, their one sender; the notices that wait on
    // their receipts and the work orders after them, here.
    const auto members = sync::deliver_member_rows_now(pool, local, kDrainBudget);
    if (!members)
      log::warn(kTarget, "[Sync] 转交投递：客户事件排空 {}s 内未结束，余下的留给它继续送", kDrainBudget.count());
    auto drained = sync::drain_outbound_queue(kDrainBudget, pool, local, sync::rows_other_than_members());
    if (drained) *drained += members.value_or(sync::DrainSummary{});
    if (!drained) {
      log::warn(kTarget, "[Sync] 转交投递：本轮排空失败，本条转交的客户留在队列里待轮询: {}", drained.error());
    } else {
      log::info(kTarget, "[Sync] 转交投递：本轮送达 {} 条、仍推迟 {} 条、失败 {} 条、撤销 {} 条、待定 {} 条（余额留给轮询）",
                drained->delivered, drained->still_deferred, drained->failed, drained->revoked, drained->pending);
    }
    std::vector<std::string> uids;
    for (const auto& t : delivery->targets)
      if (t.client_uid) uids.push_back(*t.client_uid);
    std::unordered_map<std::string, sync::DeliveryReceipt> receipts;
    if (auto conn = pool->acquire()) {
      receipts = sync::read_delivery_receipts(**conn, target, uids);
    } else {
      log::warn(kTarget, "[Sync] 读取投递回执失败（receiver={}），本次一律按未知呈现: {}", target, conn.error());
    }
    auto built = build_delivery_outcomes(delivery->targets, receipts, target);

    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    counts["receiver_id"] = target;
    counts["total"] = built.size();
    for (auto state : {sync::DeliveryState::Delivered, sync::DeliveryState::Pending, sync::DeliveryState::Failed,
                       sync::DeliveryState::Unknown}) {
      counts[std::string(sync::delivery_state_text(state))] =
          std::count_if(built.begin(), built.end(), [&](const auto& o) { return o.state == state; });
    }
    post_audit_event(pool, "sync.transfer.publish", local, std::nullopt, std::move(counts));
    outcomes = merge_transfer_outcomes(client_ids, built, uid_by_id, target);
  }

  if (auto again = get_pool(shared)) {
    nlohmann::ordered_json payload = {{"client_count", client_ids.size()}, {"operator", operator_name}};
    if (auto audited = record_audit_event(*again, "admin.client.batch_transfer", target, std::nullopt, payload);
        !audited) {
      log::warn(kTarget, "[转交] 批量转交的审计记录写入失败（转交本身已生效）: {}", audited.error().to_string());
    }
  }
  return outcomes;
}

// A transfer that passed its checks, before its write.
struct CheckedTransfer {
  db::PoolHandle pool;
  TransferCheck check;
};

// The transfer's checks before any write: the pool, the role, then the target; none for no ids.
AppResult<std::optional<CheckedTransfer>> checked_transfer(const SharedPool& shared,
                                                           const std::vector<std::int64_t>& client_ids,
                                                           std::int64_t target) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  if (auto admin = require_admin(kOperation); !admin) return fail(admin.error());
  if (client_ids.empty()) return std::optional<CheckedTransfer>();
  auto check = check_transfer_target(*pool, target);
  if (!check) return fail(check.error());
  return std::optional<CheckedTransfer>(CheckedTransfer{std::move(*pool), *check});
}

}  // namespace

AppResult<std::vector<sync::ClientDeliveryOutcome>> batch_transfer_clients(const SharedPool& shared,
                                                                           const std::vector<std::int64_t>& client_ids,
                                                                           std::int64_t target,
                                                                           const std::string& operator_name) {
  auto checked = checked_transfer(shared, client_ids, target);
  if (!checked) return fail(checked.error());
  if (!*checked) return std::vector<sync::ClientDeliveryOutcome>{};
  return transfer_checked(shared, (*checked)->pool, client_ids, target, operator_name, (*checked)->check);
}

AppResult<std::vector<TransferReceiver>> list_transfer_receivers(const SharedPool& shared,
                                                                 const std::vector<std::int64_t>& client_ids) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  if (auto admin = require_admin(kOperation); !admin) return fail(admin.error());
  auto local = current_matcher_db_id();
  if (!local) {
    return fail(AppError::unknown(fmt::format("本机身份尚未建立：请重新登录后重试（{}）", local.error().to_string())));
  }

  // The one holder of every selected client, when they all have the same.
  std::optional<std::int64_t> holder;
  if (!client_ids.empty()) {
    auto holders = with_pool_connection(*pool, [&](db::Connection& conn) -> AppResult<std::vector<std::optional<std::int64_t>>> {
      auto st = conn.prepare("SELECT DISTINCT matchmaker_id FROM members WHERE id IN (" +
                             db::sql_placeholders(client_ids.size(), ",") + ")");
      if (!st) return fail(database(fmt::format("查询客户归属失败: {}", st.error())));
      bind_ids(*st, client_ids, 1);
      std::vector<std::optional<std::int64_t>> out;
      auto walked = each_row(*st, [&](const db::Statement& row) -> db::DbResult {
        out.push_back(row.get_opt_int(0));
        return {};
      });
      if (!walked) return fail(database(fmt::format("查询客户归属失败: {}", walked.error())));
      return out;
    });
    if (!holders) return fail(holders.error());
    if (holders->size() == 1) holder = holders->front();
  }

  auto team = list_matchmakers(*pool, 1, std::numeric_limits<std::int64_t>::max());
  if (!team) return fail(team.error());
  std::vector<TransferReceiver> out;
  for (const auto& m : team->data) {
    if (holder && m.id == *holder) continue;
    TransferReceiver r{m.id, m.name, m.status, m.id == *local, true, std::nullopt};
    if (!r.own) {
      if (auto checked = check_target(*pool, *local, m.id); !checked) {
        r.can_receive = false;
        r.reason = checked.error().message();
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

void register_matchmaker_transfer_commands(Catalogue& catalogue) {
  catalogue.add("list_transfer_receivers", CommandKind::Task, [](CommandCall& call) {
    auto ids = call.args.required_list<std::int64_t>("clientIds", list_bounds::kTransferClients);
    auto receivers = list_transfer_receivers(call.shared_pool(), ids);
    if (!receivers) return reject(receivers.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : *receivers) {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      j["id"] = r.id;
      j["name"] = r.name;
      j["status"] = r.status;
      j["own"] = r.own;
      j["canReceive"] = r.can_receive;
      j["reason"] = r.reason ? nlohmann::ordered_json(*r.reason) : nlohmann::ordered_json(nullptr);
      out.push_back(std::move(j));
    }
    return CommandOutcome(std::move(out));
  });
  catalogue.add("batch_transfer_clients", CommandKind::Task, [](CommandCall& call) {
    auto ids = call.args.required_list<std::int64_t>("clientIds", list_bounds::kTransferClients);
    auto target = call.args.required<std::int64_t>("targetMatchmakerId");
    auto operator_name = call.args.required<std::string>("operatorName");
    if (text_bounds::over(operator_name, text_bounds::kShortChars))
      return reject(text_bounds::too_long("操作人", text_bounds::kShortChars));
    SharedPool& shared = call.shared_pool();
    auto checked = checked_transfer(shared, ids, target);
    if (!checked) return reject(checked.error());
    if (!*checked) return CommandOutcome(ReplyJson(sync::delivery_report_json({})));
    // The checks (and the probe of the target's keys) ran here; the moves wait for a writer's
    // turn holding no worker.
    db::PoolHandle pool = (*checked)->pool;
    return call.reply_after_write(pool, [&shared, pool, ids = std::move(ids), target,
                                         operator_name = std::move(operator_name),
                                         check = (*checked)->check]() -> CommandOutcome {
      auto outcomes = transfer_checked(shared, pool, ids, target, operator_name, check);
      if (!outcomes) return reject(outcomes.error());
      return CommandOutcome(ReplyJson(sync::delivery_report_json(*outcomes)));
    });
  });
}

}  // namespace corvalen
