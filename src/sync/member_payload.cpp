/*
 * Turns a member row into the JSON object sent to other devices. The plain builder only copies
 * fields, while the connection overload adds what depends on the receiver and on further tables.
 * The pool overload borrows a connection for it and falls back to a reduced payload when it gets
 * none. Failed reads of these additions are logged rather than returned, so the member's own
 * fields still go out.
 */
#include "sync/member_payload.hpp"

#include <fmt/format.h>

#include "domain/identity.hpp"
#include "models/matchmaker.hpp"
#include "sync/attachment_payload.hpp"
#include "sync/custody.hpp"
#include "sync/service_record_payload.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {

namespace {

constexpr std::string_view kTarget = "corvalen::sync::member_payload";

// An empty optional becomes an explicit JSON null, so the key stays in the object instead of
// vanishing.
template <typename T>
nlohmann::json opt(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The logged-in account's name as its own row holds it; none while the row holds only the
// placeholder of the account, or cannot be read.
std::optional<std::string> own_name(db::Connection& conn) {
  auto me = current_matcher_db_id();
  if (!me) return std::nullopt;
  auto st = conn.prepare("SELECT name FROM matchmakers WHERE id = ?");
  if (!st) return std::nullopt;
  st->bind(1, *me);
  auto row = st->step();
  // A failed step and a missing row are treated alike: the name is an extra, and the payload goes
  // out without it.
  if (!row || !*row) return std::nullopt;
  std::string name = st->get_text(0);
  if (!models::is_known_matchmaker_name(name, *me)) return std::nullopt;
  return name;
}

}  // namespace

nlohmann::json build_member_payload(const models::Member& m, const SensitivePublishDecision& decision) {
  nlohmann::json p = nlohmann::json::object();
  p["annual_income"] = opt(m.annual_income);
  p["avatar_url"] = opt(m.avatar_url);
  p["birth_date"] = opt(m.birth_date);
  p["cert_assets"] = m.cert_assets;
  p["cert_car"] = m.cert_car;
  p["cert_education"] = m.cert_education;
  p["cert_face"] = m.cert_face;
  p["cert_house"] = m.cert_house;
  p["cert_marriage"] = m.cert_marriage;
  p["cert_phone"] = m.cert_phone;
  p["cert_real_name"] = m.cert_real_name;
  p["client_uid"] = opt(m.client_uid);
  p["created_at"] = m.created_at;
  p["current_residence"] = opt(m.current_residence);
  // This column and mate_preferences travel as JSON texts, not nested objects, with "{}" standing
  // in for an absent value. member_fields_of parses them only when they are strings.
  p["extra_profile"] = m.extra_profile.value_or("{}");
  // Sent as null whatever the row holds, so the receiver learns nothing of the sender's folders.
  p["folder_id"] = nullptr;
  p["gender"] = m.gender;
  p["has_car"] = opt(m.has_car);
  p["has_house"] = opt(m.has_house);
  p["height"] = opt(m.height);
  p["highest_education"] = opt(m.highest_education);
  p["id"] = m.id;
  p["is_state_employee"] = opt(m.is_state_employee);
  p["marital_status"] = opt(m.marital_status);
  p["matchmaker_id"] = opt(m.matchmaker_id);
  p["mate_preferences"] = m.mate_preferences.value_or("{}");
  p["membership_expire_time"] = opt(m.membership_expire_time);
  p["name"] = m.name;
  p["native_place"] = opt(m.native_place);
  p["registration_time"] = opt(m.registration_time);
  p["status"] = m.status;
  p["updated_at"] = m.updated_at;
  p["weight"] = opt(m.weight);
  // For other decisions these three keys are left out entirely. offers_contact_value then has no
  // list of unavailable keys to consult and counts each string value as offered.
  if (decision.kind == SensitivePublishDecision::Kind::PlaintextV2) {
    p["sensitive_fields_encoding"] = "plaintext_v2";
    p["sensitive_fields_unavailable"] = decision.unavailable_keys;
    p["sensitive_revision"] = decision.sensitive_revision;
  }
  return p;
}

nlohmann::json build_member_payload_with_attachments(db::Connection& conn, const models::Member& member,
                                                     const SensitivePublishDecision& decision,
                                                     std::optional<std::int64_t> backfill_version,
                                                     std::int64_t receiver_id) {
  nlohmann::json payload = build_member_payload(member, decision);
  if (!member.client_uid) return payload;
  payload["attachments"] =
      build_attachment_block(conn, {AttachmentSource::Kind::Member, member.id}, *member.client_uid, receiver_id);
  // Set before the stored value is looked up, so the key exists even if that read fails. A given 3
  // is sent as 3 and the lookup below is skipped; with none given, 0 stands until the stored
  // generation replaces it.
  payload["backfill_version"] = backfill_version.value_or(0);
  // On failure the key is left out rather than sent empty, which keeps "could not be read"
  // distinct from a block without records. The status changes below follow the same rule.
  if (auto records = service_records_block(conn, member.id)) {
    payload[std::string(kServiceRecordsKey)] = std::move(*records);
  } else {
    log::warn(kTarget, "[Sync] 读取客户 {} 的服务记录失败，本次载荷不带服务记录: {}", *member.client_uid, records.error());
  }
  if (auto changes = status_changes_block(conn, member.id)) {
    payload[std::string(kStatusChangesKey)] = std::move(*changes);
  } else {
    log::warn(kTarget, "[Sync] 读取客户 {} 的状态变更记录失败，本次载荷不带状态变更记录: {}", *member.client_uid,
              changes.error());
  }
  if (auto sender = own_name(conn)) payload[std::string(kSenderNameKey)] = std::move(*sender);
  if (!backfill_version) {
    auto stored = read_client_backfill_version(conn, *member.client_uid);
    if (stored) {
      payload["backfill_version"] = *stored;
    } else {
      log::warn(kTarget, "[Sync] 读取客户 {} 的托管代际失败，载荷按 0 发出: {}", *member.client_uid, stored.error());
    }
  }
  return payload;
}

nlohmann::json build_member_payload_with_attachments(const db::PoolHandle& pool, const models::Member& member,
                                                     const SensitivePublishDecision& decision,
                                                     std::optional<std::int64_t> backfill_version,
                                                     std::int64_t receiver_id) {
  // Checked before acquiring, so a member without a client_uid needs no connection.
  if (!member.client_uid) return build_member_payload(member, decision);
  auto conn = pool->acquire();
  if (!conn) {
    log::warn(kTarget, "[Sync] 读取附件元数据失败，本次载荷不带附件块: {}", fmt::format("查询附件列表失败: {}", conn.error()));
    nlohmann::json payload = build_member_payload(member, decision);
    // The reduced payload has an empty attachment list and the given generation or 0. It carries
    // no service records, status changes or sender name, since each of them needs the connection.
    payload["attachments"] = nlohmann::json::array();
    payload["backfill_version"] = backfill_version.value_or(0);
    return payload;
  }
  return build_member_payload_with_attachments(**conn, member, decision, backfill_version, receiver_id);
}

}  // namespace corvalen::sync
