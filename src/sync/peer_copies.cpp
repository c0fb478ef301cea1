/*
 * Keeps, for each client and sender, a JSON object of field digests in one table row.
 * remember_peer_copy loads the row, has carried_member_fields decide which fields the new payload
 * speaks for, replaces their digests through field_digest and writes the whole object back. Fields
 * the payload does not carry keep their earlier digest. The read and the write are separate
 * statements, so they belong in one transaction of the caller.
 */
#include "sync/peer_copies.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "domain/identity.hpp"
#include "keys/field_crypto.hpp"
#include "models/member_fields.hpp"
#include "utils/crypto.hpp"
#include "utils/json_text.hpp"

namespace corvalen::sync {
namespace {

constexpr std::size_t kDigestBytes = 16;
// Part of the key derivation: with another text, contact digests already stored would no longer
// match newly computed ones.
constexpr std::string_view kContactDigestInfo = "corvalen peer copy contact digest v1";

// The device's key for contact-value digests: a subkey of the account's label field key (master
// key, account id); none while it cannot be derived.
std::optional<crypto::Key32> contact_digest_key() {
  auto account = current_matcher_db_id();
  if (!account) return std::nullopt;
  auto field_key = crypto::derive_legacy_field_key(*account);
  if (!field_key) return std::nullopt;
  auto key = crypto::hkdf_sha256_key(field_key->view(), {}, crypto::as_bytes(kContactDigestInfo));
  if (!key) return std::nullopt;
  return *key;
}

std::string hex_prefix(const std::array<std::uint8_t, 32>& digest) {
  return crypto::hex_encode(crypto::ByteView(digest.data(), kDigestBytes));
}

}  // namespace

std::vector<std::string> carried_member_fields(const nlohmann::json& data, const std::vector<std::string>& also_absent) {
  const MemberFields fields = member_fields_of(data);
  auto carries_text = [&](std::string_view key) {
    auto it = data.find(key);
    return it != data.end() && it->is_string();
  };
  // Only the presence of the text counts. One that does not parse still counts as present with no
  // keys, so names in also_absent are then carried without a value.
  const bool extra = carries_text("extra_profile");
  const bool prefs = carries_text("mate_preferences");
  std::set<std::string> out;
  for (const std::string& field : member_field_names(fields)) {
    // Contact fields are tested first because they are also keys of the extended profile; the next
    // branch would take them without asking whether they are offered.
    if (auto contact = contact_key_of_field(field)) {
      if (extra && offers_contact_value(data, fields, *contact)) out.insert(field);
    } else if (models::extra_profile_field_key(field)) {
      if (extra) out.insert(field);
    } else if (models::mate_preference_field_key(field)) {
      if (prefs) out.insert(field);
    } else if (data.contains(member_field_column(field))) {
      out.insert(field);
    }
  }
  // If "x.a" was carried earlier and the profile text now lacks that key, it is added here;
  // without a profile text it is not. Column fields are never added by this loop.
  for (const std::string& field : also_absent) {
    if (contact_key_of_field(field)) continue;  // an unoffered contact value is not carried
    if ((models::extra_profile_field_key(field) && extra) || (models::mate_preference_field_key(field) && prefs)) {
      out.insert(field);
    }
  }
  return {out.begin(), out.end()};
}

std::optional<std::string> field_digest(std::string_view client_uid, std::string_view field, const nlohmann::json& value) {
  // The client uid and field name are part of the message, so equal values in two clients or two
  // fields give different digests. An absent value is hashed as the text "null".
  const std::string message = fmt::format("{}\n{}\n{}", client_uid, field, value.dump());
  if (!contact_key_of_field(field)) return hex_prefix(crypto::sha256(crypto::as_bytes(message)));
  auto key = contact_digest_key();
  // There is no falling back to the plain hash, which would store a contact digest that does not
  // depend on the device key.
  if (!key) return std::nullopt;
  return hex_prefix(crypto::hmac_sha256(key->view(), crypto::as_bytes(message)));
}

db::DbValue<FieldDigests> load_peer_copy(db::Connection& conn, std::string_view client_uid, std::int64_t sender) {
  auto text = conn.query_text("SELECT field_digests FROM sync_peer_member_copies WHERE client_uid = ? AND sender_id = ?",
                              client_uid, sender);
  if (!text) return std::unexpected(text.error());
  FieldDigests out;
  // No stored text, or text that is not a JSON object, reads as an empty copy; only a failed query
  // is an error.
  if (!*text) return out;
  auto parsed = json_text::parse_or_discarded(**text);
  if (!parsed.is_object()) return out;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (it->is_string()) out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

db::DbResult remember_peer_copy(db::Connection& conn, std::string_view client_uid, std::int64_t sender,
                                const nlohmann::json& data) {
  auto kept = load_peer_copy(conn, client_uid, sender);
  if (!kept) return std::unexpected(kept.error());
  std::vector<std::string> previous;
  for (const auto& [field, digest] : *kept) previous.push_back(field);
  const MemberFields fields = member_fields_of(data);
  for (const std::string& field : carried_member_fields(data, previous)) {
    // A carried field without a digest loses its old one, which would otherwise stand for a value
    // the sender has since replaced.
    if (auto digest = field_digest(client_uid, field, member_field_value(fields, field))) (*kept)[field] = *digest;
    else kept->erase(field);
  }
  nlohmann::json stored = nlohmann::json::object();
  for (const auto& [field, digest] : *kept) stored[field] = digest;
  return conn.execute(
      "INSERT INTO sync_peer_member_copies (client_uid, sender_id, field_digests, updated_at) "
      "VALUES (?, ?, ?, datetime('now','localtime')) ON CONFLICT(client_uid, sender_id) DO UPDATE SET "
      "field_digests = excluded.field_digests, updated_at = excluded.updated_at",
      client_uid, sender, stored.dump());
}

db::DbResult forget_peer_copies(db::Connection& conn, std::string_view client_uid) {
  return conn.execute("DELETE FROM sync_peer_member_copies WHERE client_uid = ?", client_uid);
}

}  // namespace corvalen::sync
