/*
 * Turns the payload of a received event into checked values, and the client uids in it into local
 * rows and owners. Readers and lookups on the event's connection hand back a ready outcome as
 * their error: a missing anchor is rejected, a failed query is failed. The bounds check only
 * collects violations and leaves the payload as it is; recording them is a separate call. Anchors
 * come from the payload for a snapshot and from the stored work order for a progress record.
 * Nothing here commits or keeps state between calls.
 */
#include "sync/appliers/shared.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "models/enums.hpp"
#include "models/json_member.hpp"
#include "models/json_reader.hpp"
#include "sync/payload_budget.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {

namespace {

constexpr std::string_view kTarget = "corvalen::sync::appliers::shared";

// The client profile keys of a work-order payload, sorted.
constexpr std::array<std::string_view, 7> kProfileFields = {"annual_income", "avatar_url",        "birth_date", "gender",
                                                            "height",        "highest_education", "name"};
// Matched as substrings of the lower-cased key, so entries must be lower case: "address" also
// catches "homeAddress".
constexpr std::array<std::string_view, 4> kBlockedFields = {"phone", "wechat", "id_card", "address"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which UTF-8 bytes have where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ["a", "b"] for a sorted list.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

// An absent profile is no violation. A present one must have exactly the keys of kProfileFields:
// with "email" added and "height" left out, one entry names both differences.
void check_profile(const nlohmann::json& data, std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* profile = models::json_member(data, key);
  if (!profile) return;
  if (!profile->is_object()) {
    out.push_back(fmt::format("{} 不是对象", key));
    return;
  }
  std::vector<std::string> extra;
  std::vector<std::string> missing;
  for (auto it = profile->begin(); it != profile->end(); ++it) {
    if (std::find(kProfileFields.begin(), kProfileFields.end(), it.key()) == kProfileFields.end()) {
      extra.push_back(it.key());
    }
  }
  for (std::string_view field : kProfileFields) {
    if (!profile->contains(field)) missing.emplace_back(field);
  }
  if (extra.empty() && missing.empty()) return;
  // The missing names are already in order, since they were gathered by walking the sorted
  // kProfileFields; only the extra ones need sorting.
  std::sort(extra.begin(), extra.end());
  out.push_back(fmt::format("{} 的键集合与白名单不一致：多出 {}、缺少 {}", key, quoted_list(extra), quoted_list(missing)));
}

// Walks objects and arrays depth first and judges key names only, never the text of a value. The
// path grows on the way down, so a nested key is reported as, say,
// "target_profile.contacts[0].phone".
void scan_blocked_fields(const nlohmann::json& value, const std::string& path, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string child = path.empty() ? it.key() : path + "." + it.key();
      const std::string lower = ascii_lower(it.key());
      for (std::string_view blocked : kBlockedFields) {
        if (lower.find(blocked) != std::string::npos) {
          out.push_back(fmt::format("{} 出现阻断字段 {}", child, it.key()));
          // One entry per key is enough, even for a name such as "phone_address" that holds two
          // blocked words.
          break;
        }
      }
      // Descends even when the key itself was reported, so that blocked names inside it are listed
      // too.
      scan_blocked_fields(it.value(), child, out);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      scan_blocked_fields(value[i], fmt::format("{}[{}]", path, i), out);
    }
  }
}

}  // namespace

// ---- payload readers ------------------------------------------------------------------------------

std::expected<std::string, ApplyOutcome> require_client_uid(const nlohmann::json& data, std::string_view label) {
  if (auto uid = json_str_field_with_empty(data, "client_uid"); uid && !uid->empty()) return std::move(*uid);
  return std::unexpected(ApplyOutcome::rejected(
      fmt::format("{} 载荷缺 client_uid：数字 id 只在发送方设备上成立，无法定位本地客户", label)));
}

std::expected<std::string, ApplyOutcome> require_uid_field(const nlohmann::json& data, std::string_view key,
                                                           std::string_view label) {
  if (auto uid = json_str_field_with_empty(data, key); uid && !uid->empty()) return std::move(*uid);
  return std::unexpected(ApplyOutcome::rejected(
      fmt::format("{} 载荷缺 {}：数字 id 只在发送方设备上成立，无法定位本机记录", label, key)));
}

std::optional<std::string> payload_work_order_uid(const nlohmann::json& data) {
  auto uid = json_str_field_with_empty(data, "work_order_uid");
  if (!uid || uid->empty()) return std::nullopt;
  return uid;
}

// A payload without the field and one that carries 0 read the same, so callers cannot tell them
// apart.
std::int64_t payload_sensitive_revision(const nlohmann::json& data) {
  return json_i64_field(data, "sensitive_revision").value_or(0);
}

std::optional<std::int64_t> payload_owner_claim(const nlohmann::json& data) {
  if (auto claim = json_i64_field(data, "matchmaker_id")) return claim;
  return json_i64_field(data, "matchmakerId");
}

ApplyOutcome missing_owner_claim(std::string_view label) {
  return ApplyOutcome::rejected(fmt::format("{} 载荷缺 matchmaker_id：无法证明这个客户属于谁", label));
}

std::string owner_debug_text(const std::optional<std::int64_t>& owner) {
  return owner ? fmt::format("Some({})", *owner) : std::string("None");
}

// ---- owner lookups --------------------------------------------------------------------------------

std::expected<std::optional<MemberOwnerRow>, ApplyOutcome> lookup_member_owner(db::Connection& tx,
                                                                               std::string_view client_uid) {
  auto fail = [&](const std::string& error) {
    return std::unexpected(ApplyOutcome::failed(fmt::format("查询客户 {} 失败: {}", client_uid, error)));
  };
  auto st = tx.prepare("SELECT id, matchmaker_id FROM members WHERE client_uid = ? LIMIT 1");
  if (!st) return fail(st.error());
  st->bind(1, client_uid);
  auto row = st->step();
  if (!row) return fail(row.error());
  // An unknown client is a success with an empty optional, so the caller can tell it from a failed
  // query. A client whose matchmaker_id is NULL still yields a row, with an empty owner.
  if (!*row) return std::optional<MemberOwnerRow>{};
  return std::optional<MemberOwnerRow>(MemberOwnerRow{st->get_int(0), st->get_opt_int(1)});
}

std::expected<ClientOwner, std::string> lookup_client_owner(const db::PoolHandle& pool, std::string_view client_uid) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  // The statement is declared after the connection and so is destroyed before it, while the
  // connection is still held.
  auto st = (*conn)->prepare("SELECT matchmaker_id FROM members WHERE client_uid = ? LIMIT 1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, client_uid);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // The default kind is NoRow.
  if (!*row) return ClientOwner{};
  // NULL is tested before the integer is read, so that a client without an owner is never reported
  // as owned by some number.
  if (st->is_null(0)) return ClientOwner{ClientOwner::Kind::NoOwner, 0};
  return ClientOwner{ClientOwner::Kind::Owner, st->get_int(0)};
}

// ---- work-order payload bounds --------------------------------------------------------------------

std::vector<std::string> check_work_order_payload_bounds(const nlohmann::json& data) {
  std::vector<std::string> out;
  check_profile(data, "initiator_profile", out);
  check_profile(data, "target_profile", out);
  // The scan starts at the root and covers the profiles again, so a "phone" key in target_profile
  // gives two violations: one as an extra key, one as a blocked field.
  scan_blocked_fields(data, "", out);
  // An absent or empty code passes. An unknown one is reported here, and the work-order applier
  // stores it as "other".
  if (auto code = json_str_field_with_empty(data, "termination_reason_code"); code && !code->empty()) {
    if (!models::parse_termination_reason_code(*code)) {
      out.push_back(fmt::format("{} 不是已知的枚举码（闭集之外的值不得进入墓碑保留列）", "termination_reason_code"));
    }
  }
  return out;
}

void quarantine_out_of_bounds_payload(db::Connection& tx, const SyncEvent& event, std::string_view work_order_uid,
                                      const std::vector<std::string>& violations) {
  const std::string text = fmt::format("工单 {} 的载荷越界（发送方 {}，事件 {}）：{}", work_order_uid, event.sender_id,
                                       event.event_id, fmt::join(violations, "；"));
  log::warn(kTarget, "[Security] {} —— 照常落库，但本机不得再分发它（设计正本 §4：隔离而非改写）", text);
  // Written on the event's own transaction, so the record stays or goes with the event it
  // describes.
  auto written = tx.execute(
      "INSERT INTO error_logs (error_type, message, route_path, app_version) VALUES (?, ?, ?, ?)",
      "sync.work_order.payload_out_of_bounds", text, "sync", "0.9.0");
  if (!written) log::warn(kTarget, "[Sync] 越界载荷的 error_logs 记录失败: {}", written.error());
}

// ---- work-order anchors ---------------------------------------------------------------------------

std::expected<WorkOrderAnchors, AnchorFailure> resolve_work_order_anchors(db::Connection& conn,
                                                                          const SyncEvent& event) {
  // An event type the lookup does not know is treated like a snapshot and read from its payload.
  const auto info = lookup_sync_event_type(event.event_type);
  if (info && info->payload_form == PayloadForm::ProgressRecord) {
    auto uid = payload_work_order_uid(event.data);
    // Checked before any query: without the uid no later state of the database could help, hence
    // Structural.
    if (!uid) {
      return std::unexpected(AnchorFailure{AnchorFailure::Kind::Structural,
                                           fmt::format("进展事件 {} 缺 work_order_uid：无法定位本机工单", event.event_id)});
    }
    auto undecidable = [&](const std::string& error) {
      return std::unexpected(AnchorFailure{
          AnchorFailure::Kind::Undecidable,
          fmt::format("重算工单 {} 的持有人集合时查不到那张单: {}", event.event_id, error)});
    };
    auto st = conn.prepare(
        "SELECT initiator_client_uid, target_client_uid FROM match_work_orders WHERE work_order_uid = ?");
    if (!st) return undecidable(st.error());
    st->bind(1, *uid);
    auto row = st->step();
    if (!row) return undecidable(row.error());
    // A missing row is kept apart from a failed query because the work order's snapshot may still
    // arrive and make the same event resolvable.
    if (!*row) {
      return std::unexpected(AnchorFailure{AnchorFailure::Kind::NotYet,
                                           fmt::format("进展事件 {} 到达时工单 {} 尚未在本机落地", event.event_id, *uid)});
    }
    // A NULL uid is reported as undecidable instead of being passed on as an empty anchor.
    if (st->is_null(0) || st->is_null(1)) return undecidable("unexpected null for non-null column");
    return WorkOrderAnchors{st->get_text(0), st->get_text(1)};
  }
  WorkOrderAnchors anchors;
  // Pairs each payload key with the field it fills. The initiator is checked first, so when both
  // are missing the failure names that one.
  for (auto [key, out] : {std::pair{"initiator_client_uid", &anchors.initiator_client_uid},
                          std::pair{"target_client_uid", &anchors.target_client_uid}}) {
    auto uid = json_str_field_with_empty(event.data, key);
    if (!uid || uid->empty()) {
      return std::unexpected(AnchorFailure{
          AnchorFailure::Kind::Structural,
          fmt::format("工单事件 {} 缺 {}：无法用本机客户记录重算持有人集合", event.event_id, key)});
    }
    *out = std::move(*uid);
  }
  return anchors;
}

std::expected<WorkOrderAnchors, AnchorFailure> resolve_work_order_anchors(const db::PoolHandle& pool,
                                                                          const SyncEvent& event) {
  auto conn = pool->acquire();
  if (!conn) {
    // Without a connection only the payload form can be read; the progress form needs the row.
    const auto info = lookup_sync_event_type(event.event_type);
    // A progress record without work_order_uid is left out of this branch, so it is still reported
    // as Structural when no connection can be had.
    if (info && info->payload_form == PayloadForm::ProgressRecord && payload_work_order_uid(event.data)) {
      return std::unexpected(AnchorFailure{
          AnchorFailure::Kind::Undecidable,
          fmt::format("重算工单 {} 的持有人集合时查不到那张单: {}", event.event_id, conn.error())});
    }
    // Only events that the other overload answers from the payload alone get here, so this
    // default-constructed connection is never queried. The condition above must stay in step with
    // that overload: a further form that reads a row there would need to return before this point.
    db::Connection none;
    return resolve_work_order_anchors(none, event);
  }
  return resolve_work_order_anchors(**conn, event);
}

std::expected<void, std::string> advance_backfill_mark(db::Connection& tx, const SyncEvent& event) {
  const auto info = lookup_sync_event_type(event.event_type);
  // Only a member record whose event id parses as a backfill id moves the mark; anything else is a
  // success that writes nothing.
  if (!info || !info->member_record || !parse_backfill_event_id(event.event_id)) return {};
  auto client_uid = json_str_field_with_empty(event.data, "client_uid");
  auto version = json_i64_field(event.data, "backfill_version");
  // An incomplete backfill payload is also passed over without an error, so it does not fail the
  // caller.
  if (!client_uid || client_uid->empty() || !version) return {};
  // MAX keeps the mark from falling when deliveries arrive out of order: at 5, a delivery of 3
  // leaves 5 and one of 8 raises it to 8. The updated_at column is refreshed in both cases.
  auto done = tx.execute(
      "INSERT INTO client_backfill_marks (client_uid, backfill_version, updated_at) "
      "VALUES (?, ?, datetime('now','localtime')) ON CONFLICT(client_uid) DO UPDATE SET "
      "backfill_version = MAX(client_backfill_marks.backfill_version, excluded.backfill_version), "
      "updated_at = excluded.updated_at",
      *client_uid, *version);
  if (!done) return std::unexpected(fmt::format("Failed to advance backfill mark for {}: {}", *client_uid, done.error()));
  return {};
}

}  // namespace corvalen::sync
