#include "sync/appliers/member_lifecycle.hpp"

#include <set>

#include <fmt/format.h>

#include "domain/identity.hpp"
#include "sync/appliers/member_notify.hpp"
#include "sync/appliers/ownership_gates.hpp"
#include "sync/appliers/shared.hpp"
#include "sync/client_transfer.hpp"
#include "sync/custody.hpp"
#include "sync/record_versions.hpp"
#include "sync/service_record_payload.hpp"
#include "sync/work_order_custody.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "models/member.hpp"

namespace corvalen::sync {

namespace {

constexpr std::string_view kTarget = "corvalen::sync::appliers";

}  // namespace

ApplyOutcome apply_member_deleted(db::Connection& tx, const SyncEvent& event) {
  const std::string& label = event.event_type;
  auto client_uid = require_client_uid(event.data, label);
  if (!client_uid) return client_uid.error();
  auto claim = payload_owner_claim(event.data);
  if (!claim) return missing_owner_claim(label);
  auto member_id = ensure_owner_matches(tx, *client_uid, "member_deleted", *claim);
  if (!member_id) return member_id.error();
  if (!*member_id) {
    return ApplyOutcome::failed(fmt::format("member_deleted 找不到本地客户 {}：客户事件可能还在路上", *client_uid));
  }
  // Local time, as every other writer of updated_at stores it.
  auto done = tx.execute("UPDATE members SET status = ?, updated_at = datetime('now','localtime') WHERE client_uid = ?",
                         models::kMemberStatusDeleted, *client_uid);
  if (!done) return ApplyOutcome::failed(fmt::format("Failed to apply member_deleted: {}", done.error()));
  // A delete is a change of the status: a later record that carries an older status is ordered
  // against it, while edits of other fields leave it standing.
  if (auto kept = store_record_version(tx, RecordKind::Member, *client_uid, "status", event_version(event)); !kept) {
    return ApplyOutcome::failed(fmt::format("Failed to apply member_deleted: {}", kept.error()));
  }
  // The delete's own row of the status history comes with it.
  if (auto changes = land_status_changes(tx, **member_id, event.data); !changes) {
    return ApplyOutcome::failed(fmt::format("Failed to apply member_deleted: {}", changes.error()));
  }
  return ApplyOutcome::applied();
}

namespace {

// Keeps the transfer that took the client from this account, with its version (the notice's
// "custody_version", else the notice's own version), and tells the local user when this account
// edited the client after that version: the superior orders those edits after the transfer and
// does not take them.
std::expected<void, ApplyOutcome> settle_custody_loss(db::Connection& tx, const SyncEvent& event,
                                                      const std::string& client_uid, std::int64_t me,
                                                      std::int64_t new_owner, const std::string& new_owner_name,
                                                      const std::string& client_name) {
  RecordVersion version = event_version(event);
  if (auto carried = event.data.find(kCustodyVersionKey); carried != event.data.end()) {
    if (auto read = version_from_json(*carried)) version = *read;
  }
  const std::int64_t generation = json_i64_field(event.data, "backfill_version").value_or(0);
  if (auto kept = record_custody_change(tx, {client_uid, generation, me, new_owner, version}); !kept) {
    return std::unexpected(ApplyOutcome::failed(fmt::format("记录客户 {} 的转交失败: {}", client_uid, kept.error())));
  }
  auto stored = load_record_versions(tx, RecordKind::Member, client_uid);
  if (!stored) {
    return std::unexpected(ApplyOutcome::failed(fmt::format("读取客户 {} 的字段版本失败: {}", client_uid, stored.error())));
  }
  // What the superior does not take: this account's saves ordered after the transfer, one version
  // per save whatever the number of its fields (a save ordered before it was taken for the new
  // holder and is not counted).
  std::size_t late_fields = 0;
  std::set<RecordVersion> late_saves;
  for (const auto& [field, held] : *stored) {
    if (field.empty() || held.origin != me || !(version < held)) continue;
    ++late_fields;
    late_saves.insert(held);
  }
  if (late_saves.empty()) return {};
  log::warn(kTarget, "[Sync] 客户 {} 已于转交时改派给 {}：本机在转交之后的 {} 次保存（{} 个字段）不会被采纳", client_uid,
            new_owner, late_saves.size(), late_fields);
  const std::string content = fmt::format(
      "【修改未生效】客户「{}」已改派给 {}，您在改派之后保存的修改（{} 项）没有被采纳；如仍需要，请联系现任负责人", client_name,
      new_owner_name, late_saves.size());
  if (auto inserted = tx.execute("INSERT INTO notifications (matchmaker_id, content) VALUES (?, ?)", me, content);
      !inserted) {
    return std::unexpected(ApplyOutcome::failed(fmt::format("Failed to write notification: {}", inserted.error())));
  }
  return {};
}

}  // namespace

ApplyOutcome apply_member_transferred(db::Connection& tx, const SyncEvent& event) {
  const nlohmann::json& data = event.data;
  const std::string& label = event.event_type;
  auto client_uid = require_client_uid(data, label);
  if (!client_uid) return client_uid.error();
  auto new_owner = json_i64_field(data, "new_matchmaker_id");
  if (!new_owner) {
    return ApplyOutcome::rejected(fmt::format("{} 载荷缺 new_matchmaker_id：不知道该把归属收敛到谁", label));
  }
  std::string new_owner_name = "其他红娘";
  if (auto given = json_str_field_with_empty(data, "new_matchmaker_name"); given && !text::trim(*given).empty()) {
    new_owner_name = *given;
  }
  auto me = current_matcher_db_id();
  if (!me) {
    return ApplyOutcome::failed(fmt::format("托管变更通知 {} 到达时本机身份不可用，无法判定是否失去方: {}",
                                            event.event_id, me.error().to_string()));
  }
  if (*new_owner <= 0) {
    return ApplyOutcome::rejected(fmt::format(
        "{} 载荷的 new_matchmaker_id={} 不是合法归属人（结构上就不成立，重发不会改变）", label, *new_owner));
  }
  if (*new_owner == *me) {
    return ApplyOutcome::rejected(
        fmt::format("{} 声称客户 {} 改派给本机（{}）—— 这不是失去，拒绝执行", label, *client_uid, *me));
  }

  std::optional<std::int64_t> local_owner;
  std::string client_name;
  {
    auto st = tx.prepare("SELECT matchmaker_id, name FROM members WHERE client_uid = ?");
    if (!st) return ApplyOutcome::failed(fmt::format("Failed to look up client_uid for transfer notice: {}", st.error()));
    st->bind(1, *client_uid);
    auto row = st->step();
    if (!row) {
      return ApplyOutcome::failed(fmt::format("Failed to look up client_uid for transfer notice: {}", row.error()));
    }
    if (!*row) {
      return ApplyOutcome::failed(
          fmt::format("托管变更通知 {} 到达时客户 {} 尚未在本机落地", event.event_id, *client_uid));
    }
    local_owner = st->get_opt_int(0);
    client_name = st->get_text(1);
  }
  // A notice of a move older than the custody this device holds the client under (the client was
  // moved away and back here before the notice of the first move arrived), or than a loss already
  // settled here (a later move's notice came first), takes nothing away and tells no one again.
  if (auto notice_generation = json_i64_field(data, "backfill_version")) {
    auto mark = read_client_backfill_version(tx, *client_uid);
    if (!mark) {
      return ApplyOutcome::failed(fmt::format("读取客户 {} 的托管世代失败: {}", *client_uid, mark.error()));
    }
    if (*notice_generation < *mark) {
      log::info(kTarget, "[Sync] 托管变更通知 {} 的托管世代 {} 早于本机持有客户 {} 的世代 {}，不再收敛", event.event_id,
                *notice_generation, *client_uid, *mark);
      return ApplyOutcome::applied();
    }
    auto settled = latest_custody_change(tx, *client_uid);
    if (!settled) {
      return ApplyOutcome::failed(fmt::format("读取客户 {} 的转交记录失败: {}", *client_uid, settled.error()));
    }
    if (*settled && *notice_generation <= (*settled)->backfill_version) {
      log::info(kTarget, "[Sync] 托管变更通知 {} 的托管世代 {} 不晚于本机已收敛的那次转出（世代 {}，客户 {}），不再收敛也不再提醒",
                event.event_id, *notice_generation, (*settled)->backfill_version, *client_uid);
      return ApplyOutcome::applied();
    }
  }
  // The superior's record of the client may have named its new holder here before her notice of
  // the move came: the row has moved already, and the notice settles the rest of the loss.
  const bool moved_already = local_owner == *new_owner;
  if (local_owner != *me && !moved_already) {
    return ApplyOutcome::rejected(
        fmt::format("[Security] 托管变更通知 {} 声称客户 {} 要离开本机，而本机这一行属于 {}（本机={}）—— 拒绝应用",
                    event.event_id, *client_uid, owner_debug_text(local_owner), *me));
  }

  const std::string now_utc = timefmt::rfc3339_utc();
  if (auto placed = tx.execute(
          "INSERT OR IGNORE INTO matchmakers (id, name, role, status, created_at, updated_at) "
          "VALUES (?, ?, '红娘', '已离职', ?, ?)",
          *new_owner, new_owner_name, now_utc, now_utc);
      !placed) {
    return ApplyOutcome::failed(fmt::format("Failed to ensure owner row for {}: {}", *new_owner, placed.error()));
  }
  if (!moved_already) {
    if (auto moved = tx.execute(
            "UPDATE members SET matchmaker_id = ?, updated_at = datetime('now','localtime') "
            "WHERE client_uid = ? AND matchmaker_id = ?",
            *new_owner, *client_uid, *me);
        !moved) {
      return ApplyOutcome::failed(fmt::format("Failed to converge custody for {}: {}", *client_uid, moved.error()));
    }
    if (tx.changes() == 0) {
      return ApplyOutcome::failed(fmt::format("客户 {} 的归属在收敛过程中被并发改动，本轮未落地", *client_uid));
    }
  }
  if (auto settled = settle_custody_loss(tx, event, *client_uid, *me, *new_owner, new_owner_name, client_name); !settled) {
    return settled.error();
  }
  if (auto cleared = tx.execute("DELETE FROM client_backfill_marks WHERE client_uid = ?", *client_uid); !cleared) {
    return ApplyOutcome::failed(fmt::format("Failed to clear backfill mark for {}: {}", *client_uid, cleared.error()));
  }
  auto converged = tombstone_client_work_orders(tx, *client_uid, *me);
  if (!converged) return ApplyOutcome::failed(converged.error());
  if (converged->tombstoned > 0) {
    log::info(kTarget, "[Sync] 客户 {} 转出后，{} 张工单落成墓碑（明文已清空）", *client_uid, converged->tombstoned);
  }

  auto sender_name = resolve_matchmaker_display_name(tx, event.sender_id);
  if (!sender_name) return ApplyOutcome::failed(sender_name.error());
  const std::optional<std::string> named_owner =
      event.sender_id == *new_owner ? std::nullopt : std::optional<std::string>(new_owner_name);
  if (auto noticed = write_transfer_out_notice(tx, *me, event.sender_id, *sender_name, *new_owner, named_owner,
                                               client_name);
      !noticed) {
    return ApplyOutcome::failed(noticed.error());
  }
  return ApplyOutcome::applied();
}

ApplyOutcome apply_key_rotation(db::Connection& tx, const SyncEvent& event) {
  auto key_hex = json_str_field_with_empty(event.data, "ephemeral_public_key");
  if (!key_hex || key_hex->empty()) return ApplyOutcome::failed("key_rotation event missing ephemeral_public_key");
  auto key = crypto::hex_decode(*key_hex);
  if (!key) return ApplyOutcome::failed(fmt::format("Invalid ephemeral_public_key hex: {}", key.error()));
  if (key->size() != 32) return ApplyOutcome::failed(fmt::format("Invalid ephemeral_public_key length: {}", key->size()));

  const auto version = json_i64_field(event.data, "key_version");
  log::info(kTarget, "[Sync] Key rotation event from matchmaker {}: new ephemeral key fingerprint: {}, key_version: {}",
            event.sender_id, text::first_chars(*key_hex, 16), owner_debug_text(version));
  if (version) {
    auto local = tx.query_int("SELECT key_version FROM sync_metadata WHERE matchmaker_id = ?", event.sender_id);
    if (!local) return ApplyOutcome::failed(fmt::format("Failed to read key_version: {}", local.error()));
    const std::int64_t stored = local->value_or(0);
    if (*version <= stored) {
      log::info(kTarget, "[Sync] Ignoring stale key_rotation event (incoming={}, local={}) for matchmaker {}", *version,
                stored, event.sender_id);
    } else {
      auto updated = tx.execute(
          "UPDATE sync_metadata SET key_version = ?, key_rotation_at = datetime('now','localtime') "
          "WHERE matchmaker_id = ?",
          *version, event.sender_id);
      if (!updated) return ApplyOutcome::failed(fmt::format("Failed to update key_version: {}", updated.error()));
      log::info(kTarget, "[Sync] Updated key_version {} → {} for matchmaker {}", stored, *version, event.sender_id);
    }
  }
  log::info(kTarget, "[Sync] Key rotation applied for matchmaker {}. Next sync will use updated keys.", event.sender_id);
  return ApplyOutcome::applied();
}

}  // namespace corvalen::sync
