// The four sensitive contact values of a member ("phone", "wechat", "qq", "otherSocialMedia"
// inside the extended profile): sealing one value under its owning matchmaker's key and opening it
// again, what a member write stores for each value (new values sealed, unchanged ones keeping their
// stored text, the unreadable marker never stored), the duplicate-check hashes of phone and WeChat,
// the display form with every value opened or marked unreadable, and the sensitive snapshot that
// guards a save against values changed meanwhile on another path; the merge of a received member's
// values (called by the member appliers of sync), the classification of a member for an outgoing
// event under the sender flag of the tenant's sensitive-plaintext switch, and the pending marks of
// members whose event was held back. The member commands, the backfills and the appliers share it.
//
// Keys: with the process's cloud salt the salted key (cloud salt ‖ be64(owner), 600000 rounds)
// seals; without it the salt-less key (label ‖ decimal owner) does, after a warning. Opening tries
// the four keys of keys/field_crypto in order. Every routine may block on a first key
// derivation (PBKDF2); all are thread-safe and keep no state of their own (the sender flag is one
// atomic of the process).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db_pool/db_pool.hpp"
#include "error.hpp"
#include "models/member.hpp"

namespace corvalen::crypto {
class KeyCustody;
}

namespace corvalen {

// ---- one value ---------------------------------------------------------------------------------------

// The stored form (Base64 of nonce ‖ AES-256-GCM ciphertext ‖ tag) of `plain` under `owner_id`'s
// key; the empty text for an empty plaintext. CRYPTO_ERROR when no key can be derived or sealing
// fails (e.g. "[NEEDS_CLOUD_RECOVERY]主密钥丢失，需要从服务端恢复").
AppResult<std::string> encrypt_sensitive_value(std::string_view plain, std::int64_t owner_id);

// The plaintext of a value sealed under `owner_id`'s key; the empty text for an empty input.
// CRYPTO_ERROR: without a cloud salt the salt-less key's failure ("AES-GCM 认证失败: AES-GCM 认证失败",
// "数据长度不足: 期望 >=28 字节，实际 {} 字节", ...); with one "四把密钥均无法解密（matchmaker_id={}, 长度={}）"
// when no key opens it; a key derivation failure with its own text.
AppResult<std::string> decrypt_sensitive_value(std::string_view stored, std::int64_t owner_id);

enum class SensitiveValueState { Readable, Unreadable, Absent };

// Whether this device can read a stored value of `key` under `owner_id`'s label: Absent for a
// missing or empty value, Readable when a key opens it or it is still plain text, else Unreadable.
SensitiveValueState sensitive_value_state(std::string_view key, const std::optional<std::string>& stored,
                                          std::int64_t owner_id);

// ---- member writes ----------------------------------------------------------------------------------

// What a write did to one contact value.
struct SensitiveFieldChange {
  enum class Kind {
    Unchanged,  // the stored value was kept (or stays null)
    Cleared,    // the value is now the empty text
    Changed,    // a new value was sealed and stored; `value` holds its plaintext
  };
  Kind kind = Kind::Unchanged;
  std::string value;

  static SensitiveFieldChange unchanged() { return {}; }
  static SensitiveFieldChange cleared() { return {Kind::Cleared, {}}; }
  static SensitiveFieldChange changed(std::string v) { return {Kind::Changed, std::move(v)}; }
  bool operator==(const SensitiveFieldChange&) const = default;
};

// One entry per contact key, in key order.
using SensitiveFieldChanges = std::vector<std::pair<std::string, SensitiveFieldChange>>;

// Sets the four contact values of `profile` (the new extended profile, changed in place) from
// `input` (the page's member object), given the previously stored profile (may be null) and the
// owner: a non-empty text other than the marker is sealed, unless the previous stored form opens to
// exactly that text (then kept); the empty text clears; the marker or a non-text keeps the previous
// stored text (null when there is none). A profile that is not an object is left alone and gives an
// empty list. The first sealing failure ends the operation; the caller then stores nothing.
AppResult<SensitiveFieldChanges> encrypt_sensitive_fields(nlohmann::json& profile, const nlohmann::json& input,
                                                          const nlohmann::json& previous, std::int64_t owner_id);

// The change of `key` in the list; Unchanged when it is not there.
SensitiveFieldChange find_field_change(const SensitiveFieldChanges& changes, std::string_view key);

// What the blind index of a phone number hashes: the E.164 form of the number the value holds
// (phone::read_phone: "13912345678", "+86 139 1234 5678", "0086 139…", "８６１３９…",
// "013912345678" and "13912345678（本人）" all give "+8613912345678"; a cell of two numbers gives
// its first); the digits of a foreign number written without its country code; for digits the
// library does not read as a number, the value without separators and a leading +86 / 0086, as
// earlier versions compared every number; none for a value that is no phone number (too few
// digits: "无", "-", "未留", "0") or a spreadsheet's shortened one ("1.38001E+10"): such a value
// takes no part in duplicate checks. Only the blind index uses it: the stored and shown value
// stays what the user typed.
std::optional<std::string> phone_hash_input(std::string_view value);

// Whether a WeChat or QQ value is what agencies write where a client gave no id: a word for
// "none" ("无", "没有", "暂无", "未知", "none", "n/a", "null", ... in any ASCII case), nothing but
// dashes, slashes and other punctuation ("-", "—", "/", "..."), white space, or a word that sends
// the reader to the phone ("同手机", "同电话", "手机同号"). Such a value is stored as typed and is no
// id: it has no hash and never makes a duplicate.
bool is_placeholder_id(std::string_view value);

// The blind-index hash of one contact value of `key` ("phone" or "wechat") under `owner_id`: the
// deterministic hash of phone_hash_input for "phone" (none when that is none), of the value itself
// for any other key (none for a placeholder). Fails with the pepper's failures.
AppResult<std::optional<std::string>> contact_hash(std::string_view key, std::string_view value, std::int64_t owner_id);

// The settings row that says which way every phone_hash of the database was made, and the value
// of the way this version makes them (phone_hash_input). A database holding another value, or none,
// has its phone hashes made again once (normalize_phone_hashes at login); a new way of reading
// numbers comes with a new value.
inline constexpr const char* kPhoneHashesNormalizedKey = "phone_hash_normalized";
inline constexpr const char* kPhoneHashesVersion = "3";

// Whether every phone_hash of the database on `conn` is made the way of kPhoneHashesVersion (the
// settings row says so). A failed read counts as not: the lookups then also try the earlier forms.
bool phone_hashes_current(db::Connection& conn);

// Whom the duplicate checks and the search look a contact value up under: a stored hash is keyed
// by the id of the client's owner when it was written, so a value is hashed under every owner id
// the device holds clients of (received ones included) and the caller's own; while the phone
// hashes are not all of this version's way (the pass after an upgrade), the earlier forms of a
// phone are looked up too.
struct ContactLookupScope {
  std::vector<std::int64_t> owners;
  bool earlier_phone_forms = false;
};
// DATABASE_ERROR with the driver's text.
AppResult<ContactLookupScope> contact_lookup_scope(db::Connection& conn, std::int64_t own_id);
// The same on a pooled connection, with the hash key of every owner derived (the first use of an
// owner's key stretches it), so that a caller about to hold the write lock computes only HMACs
// under it. Fails with the driver's text or the pepper's failures.
AppResult<ContactLookupScope> prepared_contact_lookup_scope(const db::PoolHandle& pool, std::int64_t own_id);

// The hashes one contact value is looked up by: for a phone, of phone_hash_input (and the earlier
// forms in the scope's window), for a WeChat id of the value (none for a placeholder), each under
// every owner of the scope; none for an absent or empty value or the unreadable marker.
struct ContactHashes {
  std::optional<std::string> phone;
  std::optional<std::string> wechat;
};

struct ContactLookup {
  std::vector<std::string> phone;
  std::vector<std::string> wechat;
  // What a new client of the scope's own id stores for the two values: new_contact_hashes of
  // them, got without reading and hashing them a second time.
  ContactHashes stored;
  bool empty() const { return phone.empty() && wechat.empty(); }
};
// Fails with the pepper's failures.
AppResult<ContactLookup> contact_lookup_hashes(const ContactLookupScope& scope, const std::optional<std::string>& phone,
                                               const std::optional<std::string>& wechat);

// The phone_hash / wechat_hash (`key` "phone" / "wechat") to store after a write: the stored hash
// when unchanged, none when cleared, contact_hash of the new value when changed. A hash that
// cannot be computed (pepper not ready) gives none after a warning. Cannot fail.
std::optional<std::string> contact_dedup_hash(std::string_view key, const SensitiveFieldChange& change,
                                              const std::optional<std::string>& stored_hash, std::int64_t owner_id);

// The hashes (contact_hash) of a new client's plain phone and WeChat values; an absent or empty
// value, the marker, or a phone that is no number has none. Fails with the hash's error (the client
// is then not added).
AppResult<ContactHashes> new_contact_hashes(const std::optional<std::string>& phone,
                                            const std::optional<std::string>& wechat, std::int64_t owner_id);

// ---- display ------------------------------------------------------------------------------------------

// Opens the four contact values of a stored profile in place for display: each non-empty text
// becomes its plaintext (values still plain stay as they are) or "«unreadable»" when no key opens
// it, or it opens to another sealed value. A profile that is not an object stays. Cannot fail.
void decrypt_sensitive_fields(nlohmann::json& profile, std::int64_t owner_id);

// ---- snapshot -----------------------------------------------------------------------------------------

// 32 lowercase hex digits: the first 16 bytes of SHA-256 over the revision (8 bytes little-endian)
// and, per contact key in order, the key, a zero byte, the stored text (nothing when not a string)
// and a zero byte. Covers the stored forms, so re-sealing changes it too.
std::string sensitive_snapshot(const nlohmann::json& profile, std::int64_t sensitive_revision);

// Accepts when `sent` is absent or empty or equals the stored profile's snapshot byte for byte;
// otherwise CONFLICT "这条客户在你编辑期间已被改动，请刷新后重试".
AppResult<void> check_sensitive_snapshot(const std::optional<std::string>& sent, const nlohmann::json& stored_profile,
                                         std::int64_t stored_revision);

// ---- re-labelling --------------------------------------------------------------------------------------

// One contact value a re-labelling could not re-seal; `retryable` when it opened but could not be
// sealed under the new label.
struct LabelRepairSkip {
  std::string field;
  std::string reason;
  bool retryable = false;

  nlohmann::ordered_json to_json() const;  // {"field","reason","retryable"}
  bool operator==(const LabelRepairSkip&) const = default;
};

// What a re-labelling did: the skipped values, the plaintexts of a re-sealed phone and WeChat id
// (so that a caller can recompute the contact hashes) and how many values were re-sealed.
struct RelabelReport {
  std::vector<LabelRepairSkip> skipped;
  std::optional<std::string> phone_plaintext;
  std::optional<std::string> wechat_plaintext;
  std::uint32_t repaired = 0;
};

// Re-seals the contact values of `profile` (changed in place) from `old_owner`'s label to
// `new_owner`'s, with the salted key only: a value the old label cannot open, or that cannot be
// sealed under the new one (no cloud salt, key stretch, sealing), is left as it is and reported.
// Equal owners or a profile that is not an object give an empty report. Never fails.
RelabelReport relabel_sensitive_fields(nlohmann::json& profile, std::int64_t old_owner, std::int64_t new_owner);

// ---- values sealed under another installation's master key ----------------------------------------------

// What re-sealing a profile's values from another installation's key did: how many were re-sealed,
// how many neither key opens, and the plaintexts of a re-sealed phone and WeChat id (for the hashes).
struct ForeignResealReport {
  std::uint32_t resealed = 0;
  std::uint32_t still_unreadable = 0;
  std::optional<std::string> phone_plaintext;
  std::optional<std::string> wechat_plaintext;
};

// Every contact value of `profile` (changed in place) that this installation's keys cannot open is
// opened under `foreign`'s field keys (same cloud salt, same owner label) and sealed again under this
// installation's key; values this installation reads are left as they are. A value that opens under
// neither, or cannot be sealed again, stays and is counted as unreadable. Never fails.
ForeignResealReport reseal_foreign_sensitive_fields(nlohmann::json& profile, std::int64_t owner_id,
                                                    crypto::KeyCustody& foreign);

// ---- incoming member events ---------------------------------------------------------------------------

// What merging an incoming member event's contact values gave.
struct IncomingSensitiveResult {
  std::string extra_profile;          // the text to store
  std::vector<std::string> rejected;  // keys whose value, sent as plaintext, was a sealed value
  SensitiveFieldChange phone;
  SensitiveFieldChange wechat;
};

// Merges the contact values of an incoming member event (`data` gives "sensitive_fields_encoding",
// "sensitive_revision" and "sensitive_fields_unavailable") with the local profile behind the
// revision gate, sealing each accepted plaintext under `owner_id`'s label. Old-form values never
// replace a local value this device holds. Fails only when a value cannot be sealed:
// "字段 {} 落库前加密失败（密钥暂不可用）: {}".
std::expected<IncomingSensitiveResult, std::string> apply_incoming_sensitive_fields(
    const nlohmann::json& data, std::string_view incoming_profile, const std::optional<std::string>& local_profile,
    std::int64_t owner_id, std::int64_t local_revision);

// The same merge where the field versions of the event have decided, per contact key, which side
// holds the newer value: a key in `taken_keys` takes the incoming value (when the payload offers it
// and, in the plaintext form, does not list it as unavailable), every other key keeps the local
// value, whatever the revision or the form says. A taken plaintext is sealed under `owner_id`'s
// label; a taken old-form value is kept as it came (its hash from its opened text, none when it
// does not open here). Fails only when a value cannot be sealed, with the text above.
std::expected<IncomingSensitiveResult, std::string> apply_decided_sensitive_fields(
    const nlohmann::json& data, std::string_view incoming_profile, const std::optional<std::string>& local_profile,
    std::int64_t owner_id, const std::vector<std::string>& taken_keys);

// ---- outgoing member events ---------------------------------------------------------------------------

// The sender capability flag: on means this device sends sensitive contact values in the
// "plaintext_v2" form. Off at process start; the database opening sets it from the settings row,
// the tenant-switch cache (commands/tenant_features) from the cloud's answer.
std::atomic<bool>& sensitive_v2_sender_gate();

// Prepares `member` (a working copy) for an outgoing event. With the sender switch
// "sensitive_plaintext_v2" off, or no parseable extended profile: OldFormat, nothing changed.
// Otherwise each contact value is opened under the owner's label: readable values replace the
// stored ones; an unreadable one is left out (and listed) while the cloud salt is ready, or, while
// it is not, the whole member is deferred untouched. The stored row is never changed. Never fails.
models::SensitivePublishDecision classify_sensitive_for_publish(models::Member& member);

// Marks a member whose outgoing event was held back ("UPDATE members SET sensitive_sync_pending =
// ? WHERE id = ?"); DATABASE_ERROR "写敏感字段待发标记失败: {}".
AppResult<void> set_sensitive_sync_pending(const db::PoolHandle& pool, std::string_view reason, std::int64_t member_id);
// The same on `conn` (inside the caller's transaction, when it has one).
AppResult<void> set_sensitive_sync_pending(db::Connection& conn, std::string_view reason, std::int64_t member_id);
// Removes the mark; DATABASE_ERROR "清敏感字段待发标记失败: {}".
AppResult<void> clear_sensitive_sync_pending(const db::PoolHandle& pool, std::int64_t member_id);

}  // namespace corvalen
