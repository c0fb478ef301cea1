/*
 * Encrypts, opens, hashes and merges the contact fields inside a member's JSON profile. Sealing
 * uses a key made from the owner's id and the cloud salt, with a salt-less key as fallback, so the
 * owner id passed in must be the one the value was sealed under. Saving, receiving, re-labelling
 * and publishing each walk models::kContactKeys and decide field by field, leaving the rest of the
 * profile as it is. The changes they report carry the plain text from which the duplicate-check
 * hashes are made, because the sealed text cannot be compared.
 */
#include "domain/sensitive.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "domain/pepper.hpp"
#include "domain/salt.hpp"
#include "models/contact_words.hpp"
#include "models/json_reader.hpp"
#include "models/member.hpp"
#include "utils/crypto.hpp"
#include "keys/field_crypto.hpp"
#include "utils/log.hpp"
#include "utils/json_text.hpp"
#include "utils/phone_number.hpp"
#include "utils/text.hpp"

namespace corvalen {

namespace {

// The target these lines were always written under, kept so that log readers find them.
constexpr std::string_view kTarget = "corvalen::commands::crm::sensitive";

// The salt cache and the key derivation hold the salt in different types, so the bytes are copied
// over.
crypto::CloudSalt to_cloud_salt(const crypto::Key32& key) {
  crypto::CloudSalt salt{};
  std::memcpy(salt.data(), key.data(), salt.size());
  return salt;
}

// A view and no copy: the text must outlive the result.
crypto::ByteView text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The one candidate key context of this device: the cloud salt, or 32 zero bytes when there is
// none (then only the salt-less keys can open anything), with the owner.
std::vector<std::pair<crypto::CloudSalt, std::int64_t>> local_candidate(std::int64_t owner_id) {
  // An unbound, missing, foreign or expired salt looks the same from here on. A caller that has to
  // tell "no salt yet" from "cannot be opened" asks current_cloud_salt itself, as
  // classify_sensitive_for_publish does.
  auto salt = current_cloud_salt();
  return {{salt ? to_cloud_salt(*salt) : crypto::CloudSalt{}, owner_id}};
}

// Takes the outcome of the key derivation unchecked, so that a failed derivation and a failed
// encryption both reach the caller as a crypto error.
AppResult<std::string> seal_with(std::expected<crypto::Key32, std::string> key, std::string_view plain) {
  if (!key) return fail(AppError::crypto(key.error()));
  auto sealed = crypto::encrypt_to_base64(*key, text_bytes(plain));
  if (!sealed) return fail(AppError::crypto(sealed.error()));
  return std::move(*sealed);
}

// Null for a missing key and for a value that is not a string. The pointer leads into the object
// and goes stale when that field is overwritten or erased, so callers that write the field copy
// the text first if they need it later.
const std::string* string_at(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

// Starts closed: while it is false, classify_sensitive_for_publish answers with the old format and
// leaves the member untouched.
std::atomic<bool>& sensitive_v2_sender_gate() {
  static std::atomic<bool> gate{false};
  return gate;
}

// Tries the salted key first and falls back to the salt-less one when the salt is missing or the
// salted sealing fails; `failure` carries the reason into the warning. A save thus still succeeds
// without a salt.
AppResult<std::string> encrypt_sensitive_value(std::string_view plain, std::int64_t owner_id) {
  AppError failure = AppError::crypto("");
  if (auto salt = current_cloud_salt()) {
    // An empty value stays empty instead of being sealed, so a cleared field can be recognised
    // without a key.
    if (plain.empty()) return std::string();
    auto sealed = seal_with(crypto::derive_member_field_key(owner_id, to_cloud_salt(*salt)), plain);
    if (sealed) return sealed;
    failure = sealed.error();
  } else {
    failure = salt.error();
  }
  log::warn(kTarget, "[CRM] 无可用 cloud_salt，敏感字段退回旧密钥加密（强度降级，可解但需尽快恢复云盐）: {}",
            failure.to_string());
  if (plain.empty()) return std::string();
  return seal_with(crypto::derive_field_key_cached(crypto::label_salt_material(owner_id), crypto::kFieldKeyIterations),
                   plain);
}

// With a salt, try_legacy_keys looks for a key that fits. Without one, only the salt-less key is
// tried, so a value sealed under the salted key gives an error until the salt is back.
AppResult<std::string> decrypt_sensitive_value(std::string_view stored, std::int64_t owner_id) {
  auto salt = current_cloud_salt();
  if (!salt) {
    // Derived before looking at the value, so a missing master key shows even for an empty input.
    auto key = crypto::derive_field_key_cached(crypto::label_salt_material(owner_id), crypto::kFieldKeyIterations);
    if (!key) return fail(AppError::crypto(key.error()));
    auto plain = crypto::decrypt_from_base64(stored, *key);
    if (!plain) return fail(AppError::crypto(plain.error().to_string()));
    return std::move(*plain);
  }
  if (stored.empty()) return std::string();
  auto plain = crypto::try_legacy_keys(stored, owner_id, to_cloud_salt(*salt));
  if (!plain) return fail(AppError::crypto(plain.error()));
  return std::move(*plain);
}

// Absent covers both a missing and an empty value. Unreadable depends on the keys at hand and can
// turn into Readable once the cloud salt arrives.
SensitiveValueState sensitive_value_state(std::string_view key, const std::optional<std::string>& stored,
                                          std::int64_t owner_id) {
  if (!stored || stored->empty()) return SensitiveValueState::Absent;
  auto outcome = crypto::decrypt_with_legacy_keys(key, *stored, local_candidate(owner_id));
  return outcome.decryptable ? SensitiveValueState::Readable : SensitiveValueState::Unreadable;
}

// Sorts each contact field into one of three cases: a real text is sealed, an empty text clears
// the field, and anything else (missing, not a string, or the unreadable marker) brings back the
// stored value. The marker must not be sealed, or a field that could not be opened would lose its
// ciphertext. When sealing fails, fields handled earlier are already rewritten in `profile`.
AppResult<SensitiveFieldChanges> encrypt_sensitive_fields(nlohmann::json& profile, const nlohmann::json& input,
                                                          const nlohmann::json& previous, std::int64_t owner_id) {
  SensitiveFieldChanges changes;
  if (!profile.is_object()) return changes;
  for (std::string_view key : models::kContactKeys) {
    const std::string k(key);
    const std::string* prev = string_at(previous, key);
    // `input` must be a different object from `profile`: *given is read again after profile[k] has
    // been overwritten.
    const std::string* given = string_at(input, key);
    if (given && !given->empty() && *given != models::kUnreadableMarker) {
      if (prev && !prev->empty()) {
        // The same value as stored keeps its stored text, so that a save without edits changes
        // neither the ciphertext nor the snapshot.
        if (auto opened = decrypt_sensitive_value(*prev, owner_id); opened && *opened == *given) {
          profile[k] = *prev;
          changes.emplace_back(k, SensitiveFieldChange::unchanged());
          continue;
        }
      }
      auto sealed = encrypt_sensitive_value(*given, owner_id);
      if (!sealed) return fail(sealed.error());
      profile[k] = std::move(*sealed);
      changes.emplace_back(k, SensitiveFieldChange::changed(*given));
    } else if (given && given->empty()) {
      // An empty text is a deliberate clearing, unlike a missing key, which keeps the stored
      // value.
      profile[k] = "";
      changes.emplace_back(k, SensitiveFieldChange::cleared());
    } else {
      // The previous value exactly as stored, whatever its kind.
      auto stored = previous.is_object() ? previous.find(k) : previous.end();
      // Without a stored value the field becomes null, so the key is present in the profile either
      // way.
      profile[k] = previous.is_object() && stored != previous.end() ? *stored : nlohmann::json(nullptr);
      changes.emplace_back(k, SensitiveFieldChange::unchanged());
    }
  }
  return changes;
}

SensitiveFieldChange find_field_change(const SensitiveFieldChanges& changes, std::string_view key) {
  for (const auto& [k, change] : changes) {
    if (k == key) return change;
  }
  // A field with no record, as when the profile was not an object, counts as unchanged, so that
  // contact_dedup_hash keeps the stored hash.
  return SensitiveFieldChange::unchanged();
}

namespace {

std::optional<std::string> hash_input_of(phone::PhoneReading reading) {
  // A reading without a number, or of a shortened one, gives no input; such a phone gets no hash
  // and takes no part in the duplicate check.
  switch (reading.kind) {
    case phone::PhoneKind::Number:
    case phone::PhoneKind::Foreign:
    case phone::PhoneKind::Unread: return std::move(reading.canonical);
    case phone::PhoneKind::NoNumber:
    case phone::PhoneKind::Shortened: break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> phone_hash_input(std::string_view value) { return hash_input_of(phone::compared_phone(value)); }

// Tells values that stand for "no id" from real ones, so that members with the same filler are not
// reported as duplicates. "－ －" folds to "- -" and is a placeholder, being only marks and a space;
// "a-" is not, because of its letter.
bool is_placeholder_id(std::string_view value) {
  // Compared as typed in either width ("Ｎ／Ａ", "ＮＯＮＥ" from an input method's full-width mode).
  const std::string folded = text::fold_width(value);
  const std::string_view trimmed = text::trim(folded);
  if (trimmed.empty()) return true;
  const std::string lowered = text::to_lower(trimmed);
  // Only the input is lower-cased, so a word in the list must be lower-case to match.
  for (std::string_view word : models::placeholder_id_words()) {
    if (word == lowered) return true;
  }
  // Nothing but punctuation: ASCII marks, dashes and ellipses, the CJK and full-width marks.
  for (char32_t c : text::code_points(trimmed)) {
    const bool ascii_mark = c < 0x80 && c > U' ' && !((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') ||
                                                     (c >= U'A' && c <= U'Z'));
    // The gaps between the full-width ranges are the digits and letters (FF10 to FF19, FF21 to
    // FF3A, FF41 to FF5A), which make a value a real id.
    const bool wide_mark = (c >= 0x2010 && c <= 0x2027) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF0F) ||
                           (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65);
    if (!ascii_mark && !wide_mark && c != U' ') return false;
  }
  return true;
}

// No value means that there is nothing to compare; an error means that the pepper could not be
// had. Keys other than "phone" are hashed as typed apart from the trimming in deterministic_hash,
// so "Abc" and "abc" get different hashes.
AppResult<std::optional<std::string>> contact_hash(std::string_view key, std::string_view value, std::int64_t owner_id) {
  std::optional<std::string> input;
  if (key == "phone") input = phone_hash_input(value);
  else if (!is_placeholder_id(value)) input = std::string(value);
  if (!input) return std::optional<std::string>();
  auto hash = deterministic_hash(*input, owner_id);
  if (!hash) return fail(hash.error());
  return std::optional<std::string>(std::move(*hash));
}

// A failed query, a missing row and another version all count as not current. The lookup then
// tries the earlier phone forms as well, which costs more hashes but overlooks no older entry for
// this reason.
bool phone_hashes_current(db::Connection& conn) {
  auto done = conn.query_text("SELECT value FROM settings WHERE key = ?", kPhoneHashesNormalizedKey);
  return done && *done && **done == kPhoneHashesVersion;
}

// Hashes are keyed per owner, so a number stored under owner 7 is found only by its hash under 7.
// The scope therefore lists the owners present in the members table.
AppResult<ContactLookupScope> contact_lookup_scope(db::Connection& conn, std::int64_t own_id) {
  ContactLookupScope scope;
  // The own id must stay first, even when it has no members yet: contact_lookup_hashes takes the
  // hash to store from the first owner.
  scope.owners.push_back(own_id);
  auto st = conn.prepare("SELECT DISTINCT matchmaker_id FROM members WHERE matchmaker_id IS NOT NULL");
  if (!st) return fail(AppError::database(st.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return fail(AppError::database(row.error()));
    if (!*row) break;
    // The own id is already in the list; adding it again would double its hashes.
    if (const std::int64_t owner = st->get_int(0); owner != own_id) scope.owners.push_back(owner);
  }
  scope.earlier_phone_forms = !phone_hashes_current(conn);
  return scope;
}

AppResult<ContactLookupScope> prepared_contact_lookup_scope(const db::PoolHandle& pool, std::int64_t own_id) {
  // The lambda returns the connection to the pool before the slow key derivations below begin.
  AppResult<ContactLookupScope> scope = [&]() -> AppResult<ContactLookupScope> {
    auto conn = pool->acquire();
    if (!conn) return fail(AppError::database(conn.error()));
    return contact_lookup_scope(**conn, own_id);
  }();
  if (!scope) return scope;
  for (std::int64_t owner : scope->owners) {
    // Only the side effect counts: hashing a non-blank text puts the owner's key into the pepper
    // cache, so a later lookup need not pay for the derivation. A blank text would return before
    // reaching the key.
    if (auto key = deterministic_hash("0", owner); !key) return fail(key.error());
  }
  return scope;
}

// Produces one hash for each pair of owner and input form. With 3 owners and a phone that has 2
// forms, the phone list holds 6 hashes, and a match on one of them means a duplicate candidate.
AppResult<ContactLookup> contact_lookup_hashes(const ContactLookupScope& scope, const std::optional<std::string>& phone,
                                               const std::optional<std::string>& wechat) {
  auto usable = [](const std::optional<std::string>& v) { return v && !v->empty() && *v != models::kUnreadableMarker; };
  std::vector<std::string> phone_inputs;
  if (usable(phone)) {
    // The value is read once: the reading is most of a lookup's cost.
    phone::PhoneReading reading = phone::compared_phone(*phone);
    // Copied out because the reading is moved away on the next line.
    const phone::PhoneKind kind = reading.kind;
    if (auto input = hash_input_of(std::move(reading))) phone_inputs.push_back(std::move(*input));
    // Earlier forms matter only while older hashes may still be stored; a phone without a current
    // form gets none of them either.
    if (!phone_inputs.empty() && scope.earlier_phone_forms) {
      for (std::string& form : phone::earlier_comparison_forms(*phone, kind)) {
        // An earlier form often equals the current one, and hashing it twice would add nothing.
        if (std::find(phone_inputs.begin(), phone_inputs.end(), form) == phone_inputs.end())
          phone_inputs.push_back(std::move(form));
      }
    }
  }
  std::vector<std::string> wechat_inputs;
  if (usable(wechat) && !is_placeholder_id(*wechat)) wechat_inputs.push_back(*wechat);

  ContactLookup out;
  for (auto [inputs, hashes] : {std::pair{&phone_inputs, &out.phone}, std::pair{&wechat_inputs, &out.wechat}}) {
    // Owners outside and forms inside: this order puts the current form under the own id at the
    // front.
    for (std::int64_t owner : scope.owners) {
      for (const std::string& input : *inputs) {
        auto hash = deterministic_hash(input, owner);
        if (!hash) return fail(hash.error());
        hashes->push_back(std::move(*hash));
      }
    }
  }
  // The first hash of each list is this version's form under the scope's own id (its first owner).
  if (!out.phone.empty()) out.stored.phone = out.phone.front();
  if (!out.wechat.empty()) out.stored.wechat = out.wechat.front();
  return out;
}

// Gives the hash to store next to the field after a save. A failure is logged and answered as
// none, so a missing pepper does not block the save; the old hash is not kept then, because it
// belongs to the previous value.
std::optional<std::string> contact_dedup_hash(std::string_view key, const SensitiveFieldChange& change,
                                              const std::optional<std::string>& stored_hash, std::int64_t owner_id) {
  switch (change.kind) {
    case SensitiveFieldChange::Kind::Unchanged: return stored_hash;
    case SensitiveFieldChange::Kind::Cleared: return std::nullopt;
    case SensitiveFieldChange::Kind::Changed: break;
  }
  auto hash = contact_hash(key, change.value, owner_id);
  if (!hash) {
    log::warn(kTarget, "[CRM] 客户关联的联系方式算不出查重索引（pepper 未就绪），该字段暂不参与查重: {}",
              hash.error().to_string());
    return std::nullopt;
  }
  return std::move(*hash);
}

// Unlike contact_dedup_hash, this passes a failure on, so one field that cannot be hashed fails
// the whole call. Missing, empty and unreadable values give no hash and no error.
AppResult<ContactHashes> new_contact_hashes(const std::optional<std::string>& phone,
                                            const std::optional<std::string>& wechat, std::int64_t owner_id) {
  auto hash_of = [&](std::string_view key, const std::optional<std::string>& v) -> AppResult<std::optional<std::string>> {
    if (!v || v->empty() || *v == models::kUnreadableMarker) return std::optional<std::string>();
    return contact_hash(key, *v, owner_id);
  };
  ContactHashes out;
  auto p = hash_of("phone", phone);
  if (!p) return fail(p.error());
  out.phone = std::move(*p);
  auto w = hash_of("wechat", wechat);
  if (!w) return fail(w.error());
  out.wechat = std::move(*w);
  return out;
}

// Replaces each sealed contact field by its plain text or by the unreadable marker, in place. The
// result is for showing and must not be stored as it is.
void decrypt_sensitive_fields(nlohmann::json& profile, std::int64_t owner_id) {
  const auto candidates = local_candidate(owner_id);
  if (!profile.is_object()) return;
  for (std::string_view key : models::kContactKeys) {
    auto it = profile.find(key);
    if (it == profile.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    auto outcome = crypto::decrypt_with_legacy_keys(key, it->get_ref<const std::string&>(), candidates);
    // A text that still looks sealed after opening was encrypted twice; showing it would pass
    // ciphertext off as a contact value.
    if (outcome.decryptable && !outcome.looks_double_encrypted) {
      *it = std::move(outcome.text);
    } else {
      *it = std::string(models::kUnreadableMarker);
    }
  }
}

// Moves fields that only another key custody can open onto this device's own key. Fields that open
// locally are left alone, so a second run finds nothing to do for them. A field that fails keeps
// its stored text and is counted, while the others still go through.
ForeignResealReport reseal_foreign_sensitive_fields(nlohmann::json& profile, std::int64_t owner_id,
                                                    crypto::KeyCustody& foreign) {
  ForeignResealReport report;
  if (!profile.is_object()) return report;
  const auto candidates = local_candidate(owner_id);
  for (std::string_view key : models::kContactKeys) {
    auto it = profile.find(key);
    if (it == profile.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    // A reference into the profile: it is stale once the field is overwritten at the end of this
    // pass.
    const std::string& stored = it->get_ref<const std::string&>();
    auto local = crypto::decrypt_with_legacy_keys(key, stored, candidates);
    if (local.decryptable && !local.looks_double_encrypted) continue;
    auto opened = crypto::decrypt_with_legacy_keys(foreign, key, stored, candidates);
    if (!opened.decrypted || opened.looks_double_encrypted) {
      ++report.still_unreadable;
      continue;
    }
    // Sealed again under the same owner id, with the salt-less fallback if there is no cloud salt.
    auto sealed = encrypt_sensitive_value(opened.text, owner_id);
    if (!sealed) {
      log::warn(kTarget, "[CRM] 字段 {} 重新加密失败: {}", key, sealed.error().message());
      ++report.still_unreadable;
      continue;
    }
    // The plain text is reported only for fields that were resealed, next to the count, and not
    // for those that stayed unreadable.
    if (key == "phone") report.phone_plaintext = opened.text;
    if (key == "wechat") report.wechat_plaintext = opened.text;
    *it = std::move(*sealed);
    ++report.resealed;
  }
  return report;
}

// Fingerprints the revision and the contact fields as they are stored, sealed text included.
// Sealing an unchanged value anew would therefore alter the snapshot, which is why
// encrypt_sensitive_fields keeps the stored text in that case.
std::string sensitive_snapshot(const nlohmann::json& profile, std::int64_t sensitive_revision) {
  crypto::Bytes data;
  auto revision = static_cast<std::uint64_t>(sensitive_revision);
  // Eight bytes, lowest first, whatever the machine's byte order: revision 258 gives 2, 1 and six
  // zeros.
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(revision >> (8 * i)));
  for (std::string_view key : models::kContactKeys) {
    data.insert(data.end(), key.begin(), key.end());
    // The zero byte after the key and after the value marks where each ends, so text cannot shift
    // from one field to the next unnoticed. A missing field counts like an empty one.
    data.push_back(0);
    if (const std::string* v = string_at(profile, key)) data.insert(data.end(), v->begin(), v->end());
    data.push_back(0);
  }
  auto digest = crypto::sha256(data);
  // The first 16 bytes of the digest, giving 32 hex digits.
  return crypto::hex_encode({digest.data(), 16});
}

AppResult<void> check_sensitive_snapshot(const std::optional<std::string>& sent, const nlohmann::json& stored_profile,
                                         std::int64_t stored_revision) {
  // A caller that sends no snapshot gets no conflict check.
  if (!sent || sent->empty()) return {};
  if (*sent != sensitive_snapshot(stored_profile, stored_revision)) {
    return fail(AppError::conflict("这条客户在你编辑期间已被改动，请刷新后重试"));
  }
  return {};
}

nlohmann::ordered_json LabelRepairSkip::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["field"] = field;
  out["reason"] = reason;
  out["retryable"] = retryable;
  return out;
}

// Opens each contact field under the old owner's key and seals it under the new owner's, for
// profiles whose owner id has changed. A skipped field keeps its old text and is listed with the
// reason, while the remaining fields are still moved.
RelabelReport relabel_sensitive_fields(nlohmann::json& profile, std::int64_t old_owner, std::int64_t new_owner) {
  RelabelReport report;
  if (old_owner == new_owner || !profile.is_object()) return report;
  for (std::string_view key : models::kContactKeys) {
    auto it = profile.find(key);
    if (it == profile.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    auto plain = decrypt_sensitive_value(it->get_ref<const std::string&>(), old_owner);
    if (!plain) {
      report.skipped.push_back({std::string(key), fmt::format("用 {} 的标签解不开: {}", old_owner, plain.error().to_string()),
                                false});
      continue;
    }
    // Only the salted key seals here: a re-label exists to move values onto the owner's real key,
    // so falling back to the salt-less key would only move the problem.
    auto sealed = [&]() -> AppResult<std::string> {
      auto salt = current_cloud_salt();
      if (!salt) return fail(salt.error());
      if (plain->empty()) return std::string();
      return seal_with(crypto::derive_member_field_key(new_owner, to_cloud_salt(*salt)), *plain);
    }();
    if (!sealed) {
      // Marked retryable because the value did open: once a key for the new owner is available,
      // the same call can succeed.
      report.skipped.push_back(
          {std::string(key), fmt::format("按 {} 的标签加密不了: {}", new_owner, sealed.error().to_string()), true});
      continue;
    }
    *it = std::move(*sealed);
    if (key == "phone") report.phone_plaintext = *plain;
    if (key == "wechat") report.wechat_plaintext = *plain;
    ++report.repaired;
  }
  if (!report.skipped.empty()) {
    std::string list;
    for (const auto& s : report.skipped) {
      if (!list.empty()) list += ", ";
      list += fmt::format("LabelRepairSkip {{ field: {:?}, reason: {:?}, retryable: {} }}", s.field, s.reason,
                          s.retryable);
    }
    log::warn(kTarget, "[修复] 标签重打跳过 {} 个字段（{} → {}）：[{}]", report.skipped.size(), old_owner, new_owner,
              list);
  }
  return report;
}

// Chooses the form in which a member's contact fields are sent, and for the plain-text form puts
// the opened values into `member`. Work is done on a parsed copy and written back at the end, so
// the answers old_format and defer leave the member as it was.
models::SensitivePublishDecision classify_sensitive_for_publish(models::Member& member) {
  if (!sensitive_v2_sender_gate().load() || !member.extra_profile) {
    return models::SensitivePublishDecision::old_format();
  }
  auto profile = json_text::parse_or_discarded(*member.extra_profile);
  if (profile.is_discarded()) return models::SensitivePublishDecision::old_format();

  const auto candidates = local_candidate(member.matchmaker_id.value_or(0));
  // Needed because local_candidate hides whether a salt was there.
  const bool salt_ready = current_cloud_salt().has_value();
  models::SensitivePublishDecision decision{models::SensitivePublishDecision::Kind::PlaintextV2, {},
                                          member.sensitive_revision};
  if (profile.is_object()) {
    for (std::string_view key : models::kContactKeys) {
      auto it = profile.find(key);
      if (it == profile.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
      auto outcome = crypto::decrypt_with_legacy_keys(key, it->get_ref<const std::string&>(), candidates);
      if (outcome.decryptable && !outcome.looks_double_encrypted) {
        *it = std::move(outcome.text);
        continue;
      }
      // Without the salt, a value that does not open may be perfectly good, so the whole member
      // waits. One such field is enough, even if the others opened.
      if (!salt_ready) {
        log::warn(kTarget, "[Sync] 本次不投递，等密钥就绪后重试: {}",
                  fmt::format("字段 {} 判不了：盐未就绪（这是可重试的密钥未就绪，不是数据损坏）", key));
        return models::SensitivePublishDecision::defer();
      }
      // With the salt at hand the field counts as unreadable here: it leaves the payload and its
      // key is named instead, so that a receiver running apply_incoming_sensitive_fields keeps its
      // own value rather than taking the gap for a deletion.
      profile.erase(it);
      decision.unavailable_keys.emplace_back(key);
    }
  }
  member.extra_profile = profile.dump();
  return decision;
}

AppResult<void> set_sensitive_sync_pending(const db::PoolHandle& pool, std::string_view reason, std::int64_t member_id) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(fmt::format("写敏感字段待发标记失败: {}", conn.error())));
  return set_sensitive_sync_pending(**conn, reason, member_id);
}

// Runs in whatever transaction the connection has open, so the mark can be committed together with
// the change it belongs to. An id without a row is not an error.
AppResult<void> set_sensitive_sync_pending(db::Connection& conn, std::string_view reason, std::int64_t member_id) {
  auto r = conn.execute("UPDATE members SET sensitive_sync_pending = ? WHERE id = ?", reason, member_id);
  if (!r) return fail(AppError::database(fmt::format("写敏感字段待发标记失败: {}", r.error())));
  return {};
}

AppResult<void> clear_sensitive_sync_pending(const db::PoolHandle& pool, std::int64_t member_id) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(fmt::format("清敏感字段待发标记失败: {}", conn.error())));
  // NULL is the state without a pending mark.
  auto r = (*conn)->execute("UPDATE members SET sensitive_sync_pending = NULL WHERE id = ?", member_id);
  if (!r) return fail(AppError::database(fmt::format("清敏感字段待发标记失败: {}", r.error())));
  return {};
}

}  // namespace corvalen

namespace corvalen {

namespace {

// Canonical Base64 of 28 bytes or more: the shortest sealed value (nonce, tag and no text).
bool looks_sealed(std::string_view value) {
  // 28 bytes take about 40 Base64 characters, so an 11-digit phone number cannot be mistaken for a
  // sealed value.
  auto bytes = crypto::base64_decode(value);
  return bytes && bytes->size() >= 28;
}

// How a written contact value counts for the hashes of an old-form payload.
SensitiveFieldChange old_form_change(const nlohmann::json& profile, std::string_view key) {
  const std::string* value = string_at(profile, key);
  if (!value) return SensitiveFieldChange::unchanged();
  if (value->empty()) return SensitiveFieldChange::cleared();
  // Both tests are needed: only a text that reads as a plain value for this key and does not look
  // sealed can be hashed. Everything else counts as unchanged, which keeps the stored hash.
  if (crypto::is_plaintext_sensitive_value(key, *value) && !looks_sealed(*value)) {
    return SensitiveFieldChange::changed(*value);
  }
  return SensitiveFieldChange::unchanged();
}

// The stored local profile as an object to merge with (none or unparsable: empty).
nlohmann::json parsed_local_profile(const std::optional<std::string>& local_profile) {
  if (local_profile) {
    auto parsed = json_text::parse_stored_or_discarded(*local_profile);
    // The parsed value may be something other than an object; string_at then finds no field in it,
    // which has the same effect as an empty profile.
    if (!parsed.is_discarded()) return parsed;
  }
  return nlohmann::json::object();
}

// The text entries of "sensitive_fields_unavailable".
std::vector<std::string> unavailable_keys(const nlohmann::json& data) {
  std::vector<std::string> out;
  if (auto it = data.find("sensitive_fields_unavailable"); it != data.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (entry.is_string()) out.push_back(entry.get<std::string>());
    }
  }
  return out;
}

}  // namespace

// Merges a received profile into the local one: ordinary keys come from the sender, while contact
// fields are decided one by one. In the old format a local value wins over the incoming one; in
// the plain-text format the revision and the state of the local value decide. Accepted plain text
// is sealed under the local key before it is returned.
std::expected<IncomingSensitiveResult, std::string> apply_incoming_sensitive_fields(
    const nlohmann::json& data, std::string_view incoming_profile, const std::optional<std::string>& local_profile,
    std::int64_t owner_id, std::int64_t local_revision) {
  IncomingSensitiveResult out;
  const bool plaintext_form = data.is_object() && data.value("sensitive_fields_encoding", nlohmann::json()) == "plaintext_v2";
  bool incoming_newer = false;
  if (data.is_object()) {
    if (auto it = data.find("sensitive_revision"); it != data.end()) {
      std::int64_t revision = 0;
      // read() returns something true on failure, so a revision that cannot be read counts as not
      // newer. Equal revisions are not newer either.
      if (!models::json_reader::JsonValue<std::int64_t>::read(*it, revision)) incoming_newer = revision > local_revision;
    }
  }
  auto incoming = json_text::parse_or_discarded(incoming_profile);
  if (incoming.is_discarded()) {
    out.extra_profile = std::string(incoming_profile);
    return out;
  }
  const nlohmann::json local = parsed_local_profile(local_profile);
  auto local_state = [&](std::string_view key) {
    const std::string* v = string_at(local, key);
    return sensitive_value_state(key, v ? std::optional<std::string>(*v) : std::nullopt, owner_id);
  };
  auto keep_local = [&](std::string_view key) {
    if (const std::string* v = string_at(local, key)) {
      incoming[std::string(key)] = *v;
    } else {
      // Without a local value the incoming one has to go as well; otherwise a refused field would
      // slip into the stored profile.
      incoming.erase(std::string(key));
    }
  };

  if (!plaintext_form) {
    if (incoming.is_object()) {
      std::size_t held = 0;
      for (std::string_view key : models::kContactKeys) {
        // A local value that cannot be opened holds its place too, since it may become readable
        // when the salt arrives. The incoming field is used only where the local one is missing or
        // empty.
        if (local_state(key) == SensitiveValueState::Absent) continue;
        incoming[std::string(key)] = *string_at(local, key);
        ++held;
      }
      if (held > 0) log::info(kTarget, "[Sync] 旧格式载荷被陈旧闸挡下 {} 个字段（本机已有可读值，不覆盖）", held);
    }
    out.extra_profile = models::json_reader::dump_compact(incoming);
    // Read from the merged profile, so a sealed local value that was kept reports unchanged and
    // its hash stays.
    out.phone = old_form_change(incoming, "phone");
    out.wechat = old_form_change(incoming, "wechat");
    return out;
  }

  const std::vector<std::string> unavailable = unavailable_keys(data);
  if (incoming.is_object()) {
    for (std::string_view key : models::kContactKeys) {
      const std::string* offered = string_at(incoming, key);
      const bool listed = std::find(unavailable.begin(), unavailable.end(), key) != unavailable.end();
      const SensitiveValueState state = local_state(key);
      // With local revision 4, an incoming 5 replaces a readable local value, while an incoming 4
      // only fills a field that is absent or unreadable here. A field the sender lists as
      // unavailable is not taken in either case.
      const bool take = offered && !listed &&
                        (state != SensitiveValueState::Readable || incoming_newer);
      if (!take) {
        keep_local(key);
        continue;
      }
      SensitiveFieldChange change;
      // The merged profile already holds the empty text, so only the change has to be noted.
      if (offered->empty()) {
        change = SensitiveFieldChange::cleared();
      } else if (looks_sealed(*offered) && !crypto::is_plaintext_sensitive_value(key, *offered)) {
        // The payload claims plain text but this value looks sealed. Sealing it again would
        // encrypt it twice, so the local value stays and the key is reported as rejected.
        out.rejected.emplace_back(key);
        keep_local(key);
        continue;
      } else {
        // Copied because `offered` points into `incoming`, where the same field is overwritten
        // below.
        const std::string plain = *offered;
        auto sealed = encrypt_sensitive_value(plain, owner_id);
        // Ends the whole call, so that the caller does not receive a partly merged profile.
        if (!sealed) return std::unexpected(fmt::format("字段 {} 落库前加密失败（密钥暂不可用）: {}", key, sealed.error().to_string()));
        incoming[std::string(key)] = std::move(*sealed);
        change = SensitiveFieldChange::changed(plain);
      }
      if (key == "phone") out.phone = change;
      if (key == "wechat") out.wechat = change;
    }
  }
  out.extra_profile = models::json_reader::dump_compact(incoming);
  return out;
}

// Differs from apply_incoming_sensitive_fields in who decides: the caller names the keys to take,
// and neither the revision nor the state of the local value is consulted. Both payload formats
// pass through one loop, and an untaken field falls back to the local value.
std::expected<IncomingSensitiveResult, std::string> apply_decided_sensitive_fields(
    const nlohmann::json& data, std::string_view incoming_profile, const std::optional<std::string>& local_profile,
    std::int64_t owner_id, const std::vector<std::string>& taken_keys) {
  IncomingSensitiveResult out;
  const bool plaintext_form = data.is_object() && data.value("sensitive_fields_encoding", nlohmann::json()) == "plaintext_v2";
  auto incoming = json_text::parse_or_discarded(incoming_profile);
  if (incoming.is_discarded() || !incoming.is_object()) {
    out.extra_profile = std::string(incoming_profile);
    return out;
  }
  const nlohmann::json local = parsed_local_profile(local_profile);
  // The list of unavailable keys belongs to the plain-text form and is ignored for an old-format
  // payload.
  const std::vector<std::string> unavailable = plaintext_form ? unavailable_keys(data) : std::vector<std::string>{};
  auto keep_local = [&](std::string_view key) {
    if (const std::string* v = string_at(local, key)) incoming[std::string(key)] = *v;
    else incoming.erase(std::string(key));
  };
  auto seal = [&](std::string_view key, const std::string& plain) -> std::expected<void, std::string> {
    auto sealed = encrypt_sensitive_value(plain, owner_id);
    if (!sealed) return std::unexpected(fmt::format("字段 {} 落库前加密失败（密钥暂不可用）: {}", key, sealed.error().to_string()));
    incoming[std::string(key)] = std::move(*sealed);
    return {};
  };

  for (std::string_view key : models::kContactKeys) {
    const std::string* offered = string_at(incoming, key);
    const bool taken = std::find(taken_keys.begin(), taken_keys.end(), key) != taken_keys.end();
    const bool listed = std::find(unavailable.begin(), unavailable.end(), key) != unavailable.end();
    // A taken key that is missing from the payload keeps the local value; clearing a field takes
    // an explicit empty text.
    if (!taken || !offered || listed) {
      keep_local(key);
      continue;
    }
    // Copied before seal() or keep_local() changes the field that `offered` points to.
    const std::string value = *offered;
    const bool sealed_text = looks_sealed(value) && !crypto::is_plaintext_sensitive_value(key, value);
    SensitiveFieldChange change;
    if (value.empty()) {
      change = SensitiveFieldChange::cleared();
    } else if (!sealed_text) {
      // Plain text is sealed in either format, so a bare value in an old-format payload is not
      // stored readable.
      if (auto sealed = seal(key, value); !sealed) return std::unexpected(sealed.error());
      change = SensitiveFieldChange::changed(value);
    } else if (plaintext_form) {
      out.rejected.emplace_back(key);
      keep_local(key);
      continue;
    } else {
      // The sender's stored form, sealed under the owner's label: kept as it came.
      auto plain = decrypt_sensitive_value(value, owner_id);
      // A value that does not open here is still stored, but its change is reported as cleared:
      // the previous hash belongs to the replaced value, and no new one can be made without the
      // plain text.
      change = plain ? SensitiveFieldChange::changed(std::move(*plain)) : SensitiveFieldChange::cleared();
    }
    if (key == "phone") out.phone = change;
    if (key == "wechat") out.wechat = change;
  }
  out.extra_profile = models::json_reader::dump_compact(incoming);
  return out;
}

}  // namespace corvalen
