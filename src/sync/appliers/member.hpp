// The appliers of received member records: member_created writes the whole client row found by
// client_uid (inserting it under a fresh local id when this device has none), after deciding
// whether the sender may speak for it, then links its folder, tells the local user when the client
// arrives or changes, and lets the client's work orders converge; member_updated changes only the
// columns its payload carries on a row this device already holds. Both run inside the frame's
// transaction and never commit or roll back. Sensitive contact values are merged and sealed for
// this device through the installed sensitive-field hooks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "sync/appliers/apply_outcome.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

ApplyOutcome apply_member_upsert(db::Connection& tx, const SyncEvent& event);
ApplyOutcome apply_member_update(db::Connection& tx, const SyncEvent& event);

// "INSERT OR IGNORE INTO member_folders" unless the folder id is absent, empty or has white space
// at either end; error "Failed to write folder_id to member_folders: {}".
std::expected<void, std::string> link_member_folder(db::Connection& tx, std::int64_t member_id,
                                                    const std::optional<std::string>& folder_id);

// Whether an incoming updated_at is later than the local one (RFC 3339 instants, else local
// "%Y-%m-%d %H:%M:%S" times); true when either is absent or they cannot be compared, false when
// equal.
bool is_incoming_newer(const std::optional<std::string>& incoming, const std::optional<std::string>& local);

// ---- sensitive contact values -------------------------------------------------------------------

// How one contact value (phone, WeChat id) came out of the merge.
struct IncomingContact {
  enum class Kind { Unchanged, Removed, Plaintext };
  Kind kind = Kind::Unchanged;
  std::string value;  // Kind::Plaintext
  bool operator==(const IncomingContact&) const = default;
};

struct IncomingSensitiveResult {
  std::string extra_profile;  // the text to store
  std::string quarantine_reason;  // empty when nothing was held back as a sealed value sent as plaintext
  IncomingContact phone;
  IncomingContact wechat;
};

// What the member appliers need of the member-record layer, which sits above sync: the merge of
// incoming sensitive values (sealed under `owner_id`'s label; fails with its message when a value
// cannot be sealed yet) and the duplicate-check hash of a contact value (the local hash back when
// unchanged, none when removed or not computable).
struct SensitiveFieldHooks {
  std::function<std::expected<IncomingSensitiveResult, std::string>(
      const nlohmann::json& data, std::string_view incoming_profile, const std::optional<std::string>& local_profile,
      std::int64_t owner_id, std::int64_t local_revision)>
      apply_incoming;
  std::function<std::optional<std::string>(const IncomingContact& contact, const std::optional<std::string>& local_hash,
                                           std::int64_t owner_id)>
      dedup_hash;
};

// Installs the hooks for the process (at start-up, before the first event). Until then a member
// event carrying an extended profile fails (Failed) rather than storing its values unsealed.
void install_sensitive_field_hooks(SensitiveFieldHooks hooks);

}  // namespace corvalen::sync
