#include "sync/member_payload.hpp"

namespace corvalen::sync {

namespace {

template <typename T>
nlohmann::json opt(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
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
  p["extra_profile"] = m.extra_profile.value_or("{}");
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
  if (decision.kind == SensitivePublishDecision::Kind::PlaintextV2) {
    p["sensitive_fields_encoding"] = "plaintext_v2";
    p["sensitive_fields_unavailable"] = decision.unavailable_keys;
    p["sensitive_revision"] = decision.sensitive_revision;
  }
  return p;
}

nlohmann::json build_member_payload_with_attachments(const db::PoolHandle& pool, const models::Member& member,
                                                     const SensitivePublishDecision& decision,
                                                     std::optional<std::int64_t> backfill_version,
                                                     std::int64_t receiver_id) {
  (void)pool;
  (void)receiver_id;
  nlohmann::json payload = build_member_payload(member, decision);
  if (!member.client_uid) return payload;
  // The attachment blocks per receiver and the stored backfill generation arrive with the
  // attachment and backfill sync; until then a member travels with no attachment entries, which
  // receivers read as "nothing new attached", and generation 0.
  payload["attachments"] = nlohmann::json::array();
  payload["backfill_version"] = backfill_version.value_or(0);
  return payload;
}

}  // namespace corvalen::sync
