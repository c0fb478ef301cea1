#include "sync/appliers/member.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "domain/identity.hpp"
#include "domain/sensitive.hpp"
#include "models/member.hpp"
#include "sync/appliers/member_merge.hpp"
#include "sync/appliers/member_notify.hpp"
#include "sync/appliers/ownership_gates.hpp"
#include "sync/appliers/shared.hpp"
#include "sync/custody.hpp"
#include "sync/member_payload.hpp"
#include "sync/member_versions.hpp"
#include "sync/peer_copies.hpp"
#include "sync/record_versions.hpp"
#include "sync/service_record_payload.hpp"
#include "sync/sync_hooks/outbound.hpp"
#include "sync/work_order_custody.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace corvalen::sync {

namespace {

constexpr std::string_view kTarget = "corvalen::sync::appliers::member";

constexpr std::array<std::string_view, 8> kCertFlags = {"cert_real_name", "cert_education", "cert_marriage",
                                                        "cert_house",     "cert_car",       "cert_assets",
                                                        "cert_phone",     "cert_face"};

// The local values that a member write keeps or merges with.
struct LocalSensitive {
  std::optional<std::string> extra_profile;
  std::optional<std::string> phone_hash;
  std::optional<std::string> wechat_hash;
  std::int64_t revision = 0;
};

std::expected<LocalSensitive, ApplyOutcome> read_local_sensitive(db::Connection& tx, std::int64_t member_id) {
  LocalSensitive out;
  auto profile = tx.query_text("SELECT extra_profile FROM members WHERE id = ?", member_id);
  if (!profile) return std::unexpected(ApplyOutcome::failed(fmt::format("读取本机 extra_profile 失败: {}", profile.error())));
  out.extra_profile = std::move(*profile);
  auto st = tx.prepare("SELECT phone_hash, wechat_hash, sensitive_revision FROM members WHERE id = ?");
  if (!st) return std::unexpected(ApplyOutcome::failed(fmt::format("读取本机联系方式索引失败: {}", st.error())));
  st->bind(1, member_id);
  auto row = st->step();
  if (!row) return std::unexpected(ApplyOutcome::failed(fmt::format("读取本机联系方式索引失败: {}", row.error())));
  if (*row) {
    out.phone_hash = st->get_opt_text(0);
    out.wechat_hash = st->get_opt_text(1);
    out.revision = st->get_opt_int(2).value_or(0);
  }
  return out;
}

struct MergedSensitive {
  std::string extra_profile;
  std::optional<std::string> phone_hash;
  std::optional<std::string> wechat_hash;
};

// The profile and hashes to store from a merge of the contact values; a value that cannot be
// sealed yet waits for the key.
std::expected<MergedSensitive, ApplyOutcome> sealed_contact_values(
    std::expected<IncomingSensitiveResult, std::string> merged, const std::string& client_uid,
    const LocalSensitive& local, std::int64_t owner) {
  if (!merged) return std::unexpected(ApplyOutcome::awaiting_key(merged.error()));
  if (!merged->rejected.empty()) {
    std::string reason;
    for (const std::string& key : merged->rejected) reason += (reason.empty() ? "" : ", ") + key;
    log::warn(kTarget, "[Sync] 客户 {} 的敏感字段被隔离（声明了明文却夹着密文），已保留本机值: {}", client_uid, reason);
  }
  return MergedSensitive{std::move(merged->extra_profile), contact_dedup_hash("phone", merged->phone, local.phone_hash, owner),
                         contact_dedup_hash("wechat", merged->wechat, local.wechat_hash, owner)};
}

// The extended profile to store and the contact hashes, from the incoming profile text merged with
// the local values under `owner`'s label.
std::expected<MergedSensitive, ApplyOutcome> merge_sensitive(const SyncEvent& event, const std::string& client_uid,
                                                             std::string_view incoming_profile,
                                                             const LocalSensitive& local, std::int64_t owner) {
  return sealed_contact_values(
      apply_incoming_sensitive_fields(event.data, incoming_profile, local.extra_profile, owner, local.revision),
      client_uid, local, owner);
}

// The notice for the local user when a client arrives or changes (see apply_member_upsert).
std::expected<void, ApplyOutcome> notify_member_arrival(db::Connection& tx, const SyncEvent& event,
                                                        std::int64_t claimed_owner, bool owner_arrives,
                                                        const std::string& name) {
  auto me = current_matcher_db_id();
  if (!me) {
    log::warn(kTarget, "[Sync] 解析本机 matcherDbId 失败，跳过转交通知: {}", me.error().to_string());
    return {};
  }
  if (event.sender_id == *me || claimed_owner != *me) return {};
  auto sender_name = resolve_matchmaker_display_name(tx, event.sender_id);
  if (!sender_name) return std::unexpected(ApplyOutcome::failed(sender_name.error()));
  const std::string content = owner_arrives ? fmt::format("【客户转交】{} 将客户「{}」转交给了您", *sender_name, name)
                                            : fmt::format("【客户资料更新】{} 更新了客户「{}」", *sender_name, name);
  if (!owner_arrives) {
    auto pending = tx.query_int("SELECT id FROM notifications WHERE matchmaker_id = ? AND is_read = 0 AND content = ?",
                                *me, content);
    if (!pending) {
      return std::unexpected(ApplyOutcome::failed(fmt::format("Failed to look up pending notification: {}", pending.error())));
    }
    if (pending->has_value()) return {};
  }
  auto inserted = tx.execute("INSERT INTO notifications (matchmaker_id, content) VALUES (?, ?)", *me, content);
  if (!inserted) {
    return std::unexpected(ApplyOutcome::failed(fmt::format("Failed to write notification: {}", inserted.error())));
  }
  return {};
}

// The payload's booleans as 0/1 (absent: 0).
std::int64_t flag(const nlohmann::json& data, std::string_view key) {
  return json_bool_field(data, key).value_or(false) ? 1 : 0;
}

// COALESCE(?, col) needs NULL for "keep": a boolean present gives 0/1, else none.
std::optional<std::int64_t> optional_flag(const nlohmann::json& data, std::string_view key) {
  if (auto v = json_bool_field(data, key)) return *v ? 1 : 0;
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> link_member_folder(db::Connection& tx, std::int64_t member_id,
                                                    const std::optional<std::string>& folder_id) {
  if (!folder_id || folder_id->empty() || text::trim(*folder_id) != *folder_id) return {};
  // Folders are this device's own: a peer's folder that is not here links nothing, and the rest
  // of the record still applies.
  auto known = tx.query_int("SELECT 1 FROM folders WHERE id = ?", *folder_id);
  if (!known) return std::unexpected(fmt::format("Failed to write folder_id to member_folders: {}", known.error()));
  if (!known->has_value()) {
    log::warn(kTarget, "[Sync] 客户 {} 的文件夹 {} 在本机不存在，未关联", member_id, *folder_id);
    return {};
  }
  auto linked =
      tx.execute("INSERT OR IGNORE INTO member_folders (member_id, folder_id) VALUES (?, ?)", member_id, *folder_id);
  if (!linked) return std::unexpected(fmt::format("Failed to write folder_id to member_folders: {}", linked.error()));
  return {};
}

bool is_incoming_newer(const std::optional<std::string>& incoming, const std::optional<std::string>& local) {
  if (!incoming || !local) return true;
  if (*incoming == *local) return false;
  const auto in_utc = timefmt::parse_rfc3339(*incoming);
  const auto local_utc = timefmt::parse_rfc3339(*local);
  if (in_utc && local_utc) return *in_utc > *local_utc;
  // Only the full local form counts here ("%Y-%m-%d %H:%M:%S").
  auto local_form = [](const std::string& t) {
    return t.size() == 19 ? timefmt::parse_local_db_time(t) : std::nullopt;
  };
  const auto in_local = local_form(*incoming);
  const auto local_local = local_form(*local);
  if (in_local && local_local) return *in_local > *local_local;
  return true;
}

namespace {

// The columns both paths write, from name to avatar_url/status, in statement order.
void bind_member_columns(db::Statement& st, int& i, const nlohmann::json& data, const std::string& extra_profile) {
  st.bind(++i, json_str_or(data, "name", ""));
  st.bind(++i, json_str_or(data, "gender", "male"));
  st.bind(++i, json_str_field_with_empty(data, "birth_date"));
  st.bind(++i, json_i64_field(data, "height"));
  st.bind(++i, json_i64_field(data, "weight"));
  st.bind(++i, json_str_field_with_empty(data, "highest_education"));
  st.bind(++i, json_i64_field(data, "annual_income"));
  st.bind(++i, json_str_field_with_empty(data, "marital_status"));
  // The three yes/no answers may be open: null (or absent) stays NULL, a peer's false stays 0.
  for (std::string_view key : {"has_house", "has_car", "is_state_employee"}) st.bind(++i, json_bool_field(data, key));
  for (std::string_view key : {"native_place", "current_residence", "registration_time", "membership_expire_time"}) {
    st.bind(++i, json_str_field_with_empty(data, key));
  }
  st.bind(++i, extra_profile);
  st.bind(++i, json_str_or(data, "mate_preferences", "{}"));
  for (std::string_view key : kCertFlags) st.bind(++i, flag(data, key));
  st.bind(++i, json_str_field_with_empty(data, "avatar_url"));
  st.bind(++i, json_str_or(data, "status", models::kMemberStatusPendingReview));
}

std::expected<std::int64_t, ApplyOutcome> insert_member_row(db::Connection& tx, const nlohmann::json& data,
                                                            std::int64_t claim, const std::string& client_uid,
                                                            const MergedSensitive& merged) {
  // A payload without its times takes the column default (local now): both columns are NOT NULL.
  auto st = tx.prepare(
      "INSERT INTO members (matchmaker_id, client_uid, name, gender, birth_date, height, weight, highest_education, "
      "annual_income, marital_status, has_house, has_car, is_state_employee, native_place, current_residence, "
      "registration_time, membership_expire_time, extra_profile, mate_preferences, cert_real_name, cert_education, "
      "cert_marriage, cert_house, cert_car, cert_assets, cert_phone, cert_face, avatar_url, status, created_at, "
      "updated_at, phone_hash, wechat_hash, sensitive_revision) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, datetime('now','localtime')), "
      "COALESCE(?, datetime('now','localtime')), ?, ?, ?)");
  if (!st) return std::unexpected(ApplyOutcome::failed(fmt::format("Failed to apply member_created (insert): {}", st.error())));
  int i = 0;
  st->bind(++i, claim);
  st->bind(++i, client_uid);
  bind_member_columns(*st, i, data, merged.extra_profile);
  st->bind(++i, json_str_field_with_empty(data, "created_at"));
  st->bind(++i, json_str_field_with_empty(data, "updated_at"));
  st->bind(++i, merged.phone_hash);
  st->bind(++i, merged.wechat_hash);
  st->bind(++i, payload_sensitive_revision(data));
  if (auto done = st->run(); !done) {
    return std::unexpected(ApplyOutcome::failed(fmt::format("Failed to apply member_created (insert): {}", done.error())));
  }
  auto id = tx.query_int("SELECT last_insert_rowid()");
  if (!id || !*id) {
    return std::unexpected(ApplyOutcome::failed(
        fmt::format("Failed to read back new member id: {}", id ? std::string("no row") : id.error())));
  }
  return **id;
}

// `revision_step`: what the local revision of the contact values grows by before the payload's
// is taken when larger (1 when a merge took a contact value, so that an open edit form notices).
std::expected<void, ApplyOutcome> update_member_row(db::Connection& tx, std::int64_t member_id,
                                                    const nlohmann::json& data, std::int64_t claim,
                                                    const MergedSensitive& merged, std::int64_t revision_step) {
  auto st = tx.prepare(
      "UPDATE members SET matchmaker_id = ?, name = ?, gender = ?, birth_date = ?, height = ?, weight = ?, "
      "highest_education = ?, annual_income = ?, marital_status = ?, has_house = ?, has_car = ?, "
      "is_state_employee = ?, native_place = ?, current_residence = ?, registration_time = ?, "
      "membership_expire_time = ?, extra_profile = ?, mate_preferences = ?, cert_real_name = ?, "
      "cert_education = ?, cert_marriage = ?, cert_house = ?, cert_car = ?, cert_assets = ?, cert_phone = ?, "
      "cert_face = ?, avatar_url = ?, status = ?, updated_at = COALESCE(?, datetime('now','localtime')), "
      "phone_hash = ?, wechat_hash = ?, sensitive_revision = MAX(sensitive_revision + ?, ?) WHERE id = ?");
  if (!st) return std::unexpected(ApplyOutcome::failed(fmt::format("Failed to apply member_created (update): {}", st.error())));
  int i = 0;
  st->bind(++i, claim);
  bind_member_columns(*st, i, data, merged.extra_profile);
  st->bind(++i, json_str_field_with_empty(data, "updated_at"));
  st->bind(++i, merged.phone_hash);
  st->bind(++i, merged.wechat_hash);
  st->bind(++i, revision_step);
  st->bind(++i, payload_sensitive_revision(data));
  st->bind(++i, member_id);
  if (auto done = st->run(); !done) {
    return std::unexpected(ApplyOutcome::failed(fmt::format("Failed to apply member_created (update): {}", done.error())));
  }
  return {};
}

// The contact values of the row to write: decided by the field versions when a merge ran, else
// behind the revision gate.
std::expected<MergedSensitive, ApplyOutcome> contact_values_to_write(const SyncEvent& event, const nlohmann::json& data,
                                                                     const std::string& client_uid,
                                                                     const LocalSensitive& local, std::int64_t owner,
                                                                     const MemberMerge* merge) {
  const std::string profile = json_str_or(data, "extra_profile", "{}");
  if (!merge) return merge_sensitive(event, client_uid, profile, local, owner);
  return sealed_contact_values(
      apply_decided_sensitive_fields(data, profile, local.extra_profile, owner, merge->taken_contacts), client_uid,
      local, owner);
}

// Queues the client as it stands here for `owner` (its holder below this account, or a sender
// whose restatement was behind), with the versions held here (a restatement: the receiver takes
// what is newer and logs nothing), on the applier's transaction so that it leaves only with the
// edit it carries. A record whose contact values cannot be read yet is marked for the republish
// instead; a record that cannot be queued is logged (the holder gets it with the next record sent
// to it). `why` names the occasion in the log.
void relay_member_to_holder(db::Connection& tx, std::int64_t member_id, std::int64_t owner, std::int64_t me,
                            std::string_view why = "转交后的编辑") {
  auto member = models::read_member_by_id(tx, member_id);
  if (!member || !*member || !(*member)->client_uid) {
    log::warn(kTarget, "[Sync] {}未能转给 {}（读取客户 {} 失败）", why, owner, member_id);
    return;
  }
  models::Member outgoing = std::move(**member);
  auto decision = classify_sensitive_for_publish(outgoing);
  if (decision.kind == SensitivePublishDecision::Kind::Defer) {
    log::warn(kTarget, "[Sync] 客户 {} 的敏感字段密钥未就绪，{}转给 {} 留待补发", member_id, why, owner);
    if (auto marked = set_sensitive_sync_pending(tx, "key_unavailable", member_id); !marked) {
      log::warn(kTarget, "[Sync] 写待发标记失败: {}", marked.error().to_string());
    }
    return;
  }
  nlohmann::json payload = build_member_payload(outgoing, decision);
  auto generation = read_client_backfill_version(tx, *outgoing.client_uid);
  payload["backfill_version"] = generation ? *generation : 0;
  attach_restated_versions(tx, payload);
  SyncEvent relayed = new_sync_event("member_created", std::move(payload), me);
  if (auto queued = queue_stamped_event(tx, relayed, me, owner); !queued) {
    log::warn(kTarget, "[Sync] {}未能转给 {}（客户 {}）: {}", why, owner, member_id, queued.error().message);
  }
}

// What a record from this account's superior claiming the client for this account is, when the
// row here names another holder.
enum class SuperiorClaim {
  Move,          // the superior moved the client here: a custody generation newer than any kept here
  Earlier,       // the superior's word from before the client left this account (an edit of that time)
  NotASuperior,  // the sender is not this account's superior, or the claim is not this account
};

// A move is a record of the receiver's superior (its parent edge names the sender) that claims the
// client for the receiver and carries a custody generation newer than the mark and the latest
// custody change this device kept of the client: what a client moved back, or moved here again,
// carries. Fails (Failed) when the parent edge, the mark or the custody history cannot be read.
std::expected<SuperiorClaim, ApplyOutcome> superior_claim(db::Connection& tx, const SyncEvent& event,
                                                          const std::string& client_uid, std::int64_t claim,
                                                          std::optional<std::int64_t> me) {
  if (!me || claim != *me || event.sender_id == *me) return SuperiorClaim::NotASuperior;
  auto parent = tx.query_int("SELECT parent_matchmaker_id FROM matchmakers WHERE id = ?", *me);
  if (!parent) return std::unexpected(ApplyOutcome::failed(fmt::format("查询本机上级失败 (self={}): {}", *me, parent.error())));
  if (*parent != event.sender_id) return SuperiorClaim::NotASuperior;
  auto mark = read_client_backfill_version(tx, client_uid);
  if (!mark) return std::unexpected(ApplyOutcome::failed(fmt::format("读取客户 {} 的托管世代失败: {}", client_uid, mark.error())));
  auto change = latest_custody_change(tx, client_uid);
  if (!change) return std::unexpected(ApplyOutcome::failed(fmt::format("读取客户 {} 的转交记录失败: {}", client_uid, change.error())));
  const std::int64_t kept = std::max(*mark, *change ? (*change)->backfill_version : 0);
  const auto carried = json_i64_field(event.data, "backfill_version");
  return carried && *carried > kept ? SuperiorClaim::Move : SuperiorClaim::Earlier;
}

// The stored status of a member row; none when it cannot be read.
std::optional<std::string> stored_status(db::Connection& tx, std::int64_t member_id) {
  auto status = tx.query_text("SELECT status FROM members WHERE id = ?", member_id);
  if (!status) return std::nullopt;
  return *status;
}

// A peer that keeps no versions tells of a status change by the record's status alone, without
// the change's row of the status history: the row is written here, under an id made from the
// event's, named after the sender as this device knows it, so that the history tells of every
// change the client's status went through.
std::expected<void, ApplyOutcome> log_plain_status_change(db::Connection& tx, const SyncEvent& event,
                                                          std::int64_t member_id,
                                                          const std::optional<std::string>& before) {
  const std::optional<std::string> after = stored_status(tx, member_id);
  if (!before || !after || *before == *after) return {};
  auto operator_name = resolve_matchmaker_display_name(tx, event.sender_id);
  if (!operator_name) return std::unexpected(ApplyOutcome::failed(operator_name.error()));
  auto logged = tx.execute(
      "INSERT INTO status_change_logs (client_id, before_status, after_status, operator_name, change_uid) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(change_uid) DO NOTHING",
      member_id, *before, *after, *operator_name, fmt::format("{}:status", event.event_id));
  if (!logged) {
    return std::unexpected(
        ApplyOutcome::failed(fmt::format("记录客户 {} 的状态变更失败: {}", member_id, logged.error())));
  }
  return {};
}

}  // namespace

ApplyOutcome apply_member_upsert(db::Connection& tx, const SyncEvent& event) {
  constexpr std::string_view label = "member_created";
  auto claim = payload_owner_claim(event.data);
  if (!claim) return missing_owner_claim(label);
  auto client_uid = require_client_uid(event.data, label);
  if (!client_uid) return client_uid.error();

  auto row = lookup_member_owner(tx, *client_uid);
  if (!row) return row.error();
  auto refusal = [&](const std::optional<std::int64_t>& local_owner) {
    return ApplyOutcome::rejected(fmt::format("[Security] {} 声称客户 {} 属于 {}，而本机这一行属于 {} —— 拒绝应用", label,
                                              *client_uid, *claim, owner_debug_text(local_owner)));
  };
  auto me = current_matcher_db_id();
  const std::optional<std::int64_t> own_id = me ? std::optional(*me) : std::nullopt;
  bool owner_arrives = true;
  // The owner the row is written under: the claim, except for an edit a previous holder made
  // before the client left it, which is applied for the holder the row names now.
  std::int64_t owner = *claim;
  bool for_current_holder = false;
  // The superior moved the client back here: the row is written from its record as a new one
  // would be, since what this device kept from its earlier custody is older than the move, but
  // for the edits of that custody the record does not know yet (still on their way to her).
  bool moved_here = false;
  if (*row) {
    const std::optional<std::int64_t> local_owner = (*row)->owner;
    if (local_owner && *local_owner == event.sender_id) {
      log::info(kTarget, "[Sync] 客户 {} 由现任属主 {} 交给本机（{}）：本机那一行还记在他名下，按交接应用", *client_uid,
                event.sender_id, *claim);
    } else if (local_owner != *claim) {
      if (local_owner && *claim == event.sender_id) {
        for_current_holder = true;
        owner = *local_owner;
      } else {
        auto superior = superior_claim(tx, event, *client_uid, *claim, own_id);
        if (!superior) return superior.error();
        if (*superior == SuperiorClaim::NotASuperior) return refusal(local_owner);
        // Taken again once the row changes holder (the client comes back here, say).
        if (*superior == SuperiorClaim::Earlier) {
          return ApplyOutcome::awaiting_custody(
              fmt::format("{}（上级在客户离开本机之前的记录，待本机这一行换了持有人后再试）", refusal(local_owner).message),
              *client_uid);
        }
        log::info(kTarget, "[Sync] 客户 {} 由上级 {} 转交给本机（{}）：本机那一行记在 {} 名下，按转交应用", *client_uid,
                  event.sender_id, *claim, owner_debug_text(local_owner));
        moved_here = true;
      }
    }
    owner_arrives = !for_current_holder && local_owner != *claim;
  }

  // A payload that names its edit's fields with their versions is merged field by field; one
  // without (a peer that keeps no versions) stands for the fields it changed since its sender's
  // last record, merged the same way at the event's version. A new client is written whole.
  std::optional<EditVersions> edits = read_edit_versions(event.data);
  const bool plain_record = !edits;
  std::vector<KeptLocalField> kept_here;
  if (moved_here) {
    if (edits && own_id) {
      auto kept = edits_of_earlier_custody(tx, event, *edits, (*row)->id, *client_uid, *own_id);
      if (!kept) return kept.error();
      kept_here = std::move(*kept);
    }
    if (auto forgotten = forget_record_versions(tx, RecordKind::Member, *client_uid); !forgotten) {
      return ApplyOutcome::failed(fmt::format("清除客户 {} 的旧字段版本失败: {}", *client_uid, forgotten.error()));
    }
  }
  if (!edits && *row && !moved_here) {
    auto plain = plain_record_edit(tx, event, (*row)->id, *client_uid);
    if (!plain) return plain.error();
    edits = std::move(*plain);
  }
  if (for_current_holder) {
    auto kept = edits_made_in_custody(tx, *client_uid, *edits, event.sender_id, owner);
    if (!kept) return kept.error();
    if (kept->empty() && !edits->empty()) {
      log::warn(kTarget, "[Sync] 客户 {} 已转给 {}：{} 在转交之后的编辑不予采纳（事件 {}）", *client_uid, owner,
                event.sender_id, event.event_id);
      return refusal(owner);
    }
    log::info(kTarget, "[Sync] 客户 {} 已转给 {}：{} 在转交之前的编辑为现任持有人应用（事件 {}）", *client_uid, owner,
              event.sender_id, event.event_id);
    edits = std::move(*kept);
  }
  std::optional<MemberMerge> merge;
  if (edits) {
    if (*row && !moved_here) {
      auto merged = merge_member_edit(tx, event, *edits, (*row)->id, *client_uid);
      if (!merged) return merged.error();
      merge = std::move(*merged);
    } else {
      merge = inserted_member_versions(event, *edits);
      if (!kept_here.empty()) {
        log::info(kTarget, "[Sync] 客户 {} 转回本机：本机此前持有时的 {} 处编辑较上级的记录更新，予以保留", *client_uid,
                  kept_here.size());
        keep_local_fields(*merge, kept_here);
      }
    }
  }
  const nlohmann::json& data = merge ? merge->data : event.data;
  const std::string name = json_str_or(data, "name", "");

  LocalSensitive local;
  if (*row && !moved_here) {
    auto read = read_local_sensitive(tx, (*row)->id);
    if (!read) return read.error();
    local = std::move(*read);
  }
  auto merged =
      contact_values_to_write(event, data, *client_uid, local, owner, merge && *row && !moved_here ? &*merge : nullptr);
  if (!merged) return merged.error();

  std::int64_t member_id = 0;
  bool content_changed = true;
  if (!*row) {
    auto id = insert_member_row(tx, data, *claim, *client_uid, *merged);
    if (!id) return id.error();
    member_id = *id;
  } else {
    member_id = (*row)->id;
    content_changed = moved_here || (merge && merge->changed());
    // A record without versions also tells of a change by its newer `updated_at`.
    if (plain_record && !content_changed) {
      auto local_updated = tx.query_text("SELECT updated_at FROM members WHERE id = ?", member_id);
      if (!local_updated) {
        return ApplyOutcome::failed(
            fmt::format("Failed to read local updated_at before applying: {}", local_updated.error()));
      }
      content_changed = is_incoming_newer(json_str_field_with_empty(event.data, "updated_at"), *local_updated);
    }
    const std::int64_t step = merge && !merge->taken_contacts.empty() ? 1 : 0;
    const std::optional<std::string> status_before = plain_record ? stored_status(tx, member_id) : std::nullopt;
    if (auto written = update_member_row(tx, member_id, data, owner, *merged, step); !written) return written.error();
    if (auto logged = log_plain_status_change(tx, event, member_id, status_before); !logged) return logged.error();
  }

  if (merge) {
    auto settled = settle_member_merge(tx, *merge, *client_uid, member_id, own_id);
    if (!settled) return settled.error();
  }
  if (auto remembered = remember_peer_copy(tx, *client_uid, event.sender_id, event.data); !remembered) {
    return ApplyOutcome::failed(fmt::format("记录发送方的客户副本失败: {}", remembered.error()));
  }
  if (auto named = learn_sender_name(tx, event.sender_id, event.data); !named)
    return ApplyOutcome::failed(fmt::format("记下发送方的名字失败: {}", named.error()));
  if (auto linked = link_member_folder(tx, member_id, json_str_field_with_empty(data, "folder_id")); !linked) {
    return ApplyOutcome::failed(linked.error());
  }
  if (auto records = land_service_records(tx, member_id, event.data); !records)
    return ApplyOutcome::failed(fmt::format("应用客户 {} 的服务记录失败: {}", *client_uid, records.error()));
  if (auto changes = land_status_changes(tx, member_id, event.data); !changes)
    return ApplyOutcome::failed(fmt::format("应用客户 {} 的状态变更记录失败: {}", *client_uid, changes.error()));
  if (owner_arrives || content_changed) {
    if (auto noticed = notify_member_arrival(tx, event, owner, owner_arrives, name); !noticed) return noticed.error();
  }

  if (!me) {
    log::warn(kTarget, "[Sync] 客户 {} 落地后重算工单被跳过（本机身份不可用）: {}", *client_uid, me.error().to_string());
    return ApplyOutcome::applied();
  }
  // A record queued below leaves under the generation this delivery brings, not the one it
  // replaces: queued under the old one, the drain would void it as stale once the frame has
  // raised the mark, and the edit it carries back would be lost.
  if (auto marked = advance_backfill_mark(tx, event); !marked) return ApplyOutcome::failed(marked.error());
  // The holder the client went to did not see this edit: it gets the record as it stands here.
  if (for_current_holder && owner != *me && merge && merge->changed()) relay_member_to_holder(tx, member_id, owner, *me);
  // A colleague restated an older value than this device holds (after restoring a backup, say):
  // it gets the record as it stands here, whose versions it takes where they are newer.
  else if (merge && merge->restatement_behind && event.sender_id != *me) {
    log::info(kTarget, "[Sync] {} 重述的客户 {} 有字段旧于本机，把本机的记录发回给它", event.sender_id, *client_uid);
    relay_member_to_holder(tx, member_id, event.sender_id, *me, "较新的记录");
  }
  auto converged = tombstone_client_work_orders(tx, *client_uid, *me);
  if (!converged) return ApplyOutcome::failed(converged.error());
  return ApplyOutcome::applied();
}

ApplyOutcome apply_member_update(db::Connection& tx, const SyncEvent& event) {
  const nlohmann::json& data = event.data;
  const std::string& label = event.event_type;
  auto client_uid = require_client_uid(data, label);
  if (!client_uid) return client_uid.error();
  auto claim = payload_owner_claim(data);
  if (!claim) return missing_owner_claim(label);
  auto member_id = ensure_owner_matches(tx, *client_uid, "member_updated", *claim);
  if (!member_id) return member_id.error();
  if (!*member_id) {
    return ApplyOutcome::failed(
        fmt::format("member_updated: no local row for client_uid={} — nothing to update", *client_uid));
  }
  const std::int64_t id = **member_id;
  const std::optional<std::string> status_before = stored_status(tx, id);

  auto local = read_local_sensitive(tx, id);
  if (!local) return local.error();
  std::optional<std::string> extra_profile;
  std::optional<std::string> phone_hash = local->phone_hash;
  std::optional<std::string> wechat_hash = local->wechat_hash;
  if (auto incoming = json_str_field_with_empty(data, "extra_profile")) {
    auto merged = merge_sensitive(event, *client_uid, *incoming, *local, *claim);
    if (!merged) return merged.error();
    extra_profile = std::move(merged->extra_profile);
    phone_hash = std::move(merged->phone_hash);
    wechat_hash = std::move(merged->wechat_hash);
  }

  auto st = tx.prepare(
      "UPDATE members SET name = COALESCE(?, name), gender = COALESCE(?, gender), "
      "birth_date = COALESCE(?, birth_date), height = COALESCE(?, height), weight = COALESCE(?, weight), "
      "highest_education = COALESCE(?, highest_education), annual_income = COALESCE(?, annual_income), "
      "marital_status = COALESCE(?, marital_status), has_house = COALESCE(?, has_house), "
      "has_car = COALESCE(?, has_car), is_state_employee = COALESCE(?, is_state_employee), "
      "native_place = COALESCE(?, native_place), current_residence = COALESCE(?, current_residence), "
      "extra_profile = COALESCE(?, extra_profile), mate_preferences = COALESCE(?, mate_preferences), "
      "status = COALESCE(?, status), avatar_url = COALESCE(?, avatar_url), updated_at = COALESCE(?, updated_at), "
      "phone_hash = ?, wechat_hash = ?, sensitive_revision = MAX(sensitive_revision, ?) WHERE id = ?");
  if (!st) return ApplyOutcome::failed(fmt::format("Failed to apply member_updated: {}", st.error()));
  int i = 0;
  for (std::string_view key : {"name", "gender", "birth_date"}) st->bind(++i, json_str_field_with_empty(data, key));
  st->bind(++i, json_i64_field(data, "height"));
  st->bind(++i, json_i64_field(data, "weight"));
  st->bind(++i, json_str_field_with_empty(data, "highest_education"));
  st->bind(++i, json_i64_field(data, "annual_income"));
  st->bind(++i, json_str_field_with_empty(data, "marital_status"));
  for (std::string_view key : {"has_house", "has_car", "is_state_employee"}) st->bind(++i, optional_flag(data, key));
  st->bind(++i, json_str_field_with_empty(data, "native_place"));
  st->bind(++i, json_str_field_with_empty(data, "current_residence"));
  st->bind(++i, extra_profile);
  for (std::string_view key : {"mate_preferences", "status", "avatar_url", "updated_at"}) {
    st->bind(++i, json_str_field_with_empty(data, key));
  }
  st->bind(++i, phone_hash);
  st->bind(++i, wechat_hash);
  st->bind(++i, payload_sensitive_revision(data));
  st->bind(++i, id);
  if (auto done = st->run(); !done) return ApplyOutcome::failed(fmt::format("Failed to apply member_updated: {}", done.error()));
  if (auto logged = log_plain_status_change(tx, event, id, status_before); !logged) return logged.error();

  if (auto linked = link_member_folder(tx, id, json_str_field_with_empty(data, "folder_id")); !linked) {
    return ApplyOutcome::failed(linked.error());
  }
  return ApplyOutcome::applied();
}

}  // namespace corvalen::sync
