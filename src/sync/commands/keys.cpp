/*
 * Creates, checks, shows, compares and rotates an account's sync keys, and registers these actions
 * as commands. Private keys live in a local store and public keys in a cloud directory, and the
 * functions keep the two in step: keys are stored first and published afterwards. ensure_sync_keys
 * is the careful entry, which fills in what is missing and reports how the local and published
 * keys relate, while init_sync_keys makes a new pair of each kind without looking. Apart from
 * fingerprint verification, each action first requires the id to be the logged-in account's.
 */
#include "sync/commands/keys.hpp"

#include <algorithm>

#include "domain/identity.hpp"
#include "sync/key_directory.hpp"
#include "sync/key_manager.hpp"
#include "sync/key_rotation.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kLogTarget = "corvalen::sync::commands::keys";

// The key commands that make, check, show or rotate keys act only for the logged-in account: the
// credential-store entries and the directory entry are that account's alone.
std::expected<void, std::string> require_own_account(std::int64_t matchmaker_id) {
  // If the current account cannot be determined, its error is returned and the caller stops before
  // touching a key.
  auto own = current_matcher_db_id();
  if (!own) return std::unexpected(own.error().to_string());
  if (*own != matchmaker_id)
    return std::unexpected(fmt::format("只能操作当前登录账号的同步密钥（matchmakerId={}，当前账号={}）", matchmaker_id, *own));
  return {};
}

// Has no failing path of its own, and both callers dereference the result unchecked. If one is
// added, they need a check as well.
std::expected<sync::IdentityKeyPair, std::string> new_identity_pair() {
  crypto::RawKeyPair pair = crypto::ed25519_generate();
  return sync::IdentityKeyPair{pair.private_key, pair.public_key};
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The length test must come first: std::equal is given no end for b, so a shorter b would be
  // read past its end. Only A to Z are folded, independent of the locale, so "AB12" equals "ab12".
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::string_view ensure_keys_status_text(EnsureKeysStatus status) {
  switch (status) {
    case EnsureKeysStatus::AlreadyPresent: return "already_present";
    case EnsureKeysStatus::Initialized: return "initialized";
    case EnsureKeysStatus::Repaired: return "repaired";
    case EnsureKeysStatus::Diverged: return "diverged";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new status is left without a text.
  return "already_present";
}

nlohmann::ordered_json KeyFingerprintResult::to_json() const {
  return nlohmann::ordered_json{{"status", ensure_keys_status_text(status)}, {"fingerprint", fingerprint}};
}

std::expected<std::string, std::string> init_sync_keys(std::int64_t matchmaker_id) {
  log::info(kLogTarget, "[Sync] Initializing sync keys for matchmaker {}", matchmaker_id);
  if (auto own = require_own_account(matchmaker_id); !own) return std::unexpected(own.error());
  // Both pairs are made anew on each call, whether or not keys are already stored;
  // ensure_sync_keys is the one that keeps existing keys.
  auto identity = new_identity_pair();
  crypto::RawKeyPair ephemeral = sync::generate_key_pair();
  if (auto stored = sync::store_private_key("identity", matchmaker_id, identity->private_key.view()); !stored)
    return std::unexpected(stored.error());
  if (auto stored = sync::store_private_key("ephemeral", matchmaker_id, ephemeral.private_key.view()); !stored)
    return std::unexpected(stored.error());
  // Publication is given only the account id, not the keys, so both private keys have to be stored
  // before it. When it fails the new keys remain in the store, and the caller gets the error
  // instead of a fingerprint.
  if (auto published = sync::publish_own_public_keys(matchmaker_id); !published)
    return std::unexpected(published.error());
  return sync::key_fingerprint(identity->public_key);
}

std::expected<KeyFingerprintResult, std::string> ensure_sync_keys(std::int64_t matchmaker_id) {
  if (auto own = require_own_account(matchmaker_id); !own) return std::unexpected(own.error());
  auto stored_identity = sync::load_private_key("identity", matchmaker_id);
  // A failed read is kept apart from an absent key, which is a successful read with an empty
  // value. Treating the failure as absence would generate new keys over ones that may still exist.
  if (!stored_identity) return std::unexpected(stored_identity.error());
  auto stored_ephemeral = sync::load_private_key("ephemeral", matchmaker_id);
  if (!stored_ephemeral) return std::unexpected(stored_ephemeral.error());

  // Only the missing half is generated. With an identity key stored and no ephemeral one, the
  // identity and its fingerprint stay the same, yet the status is still Initialized.
  if (!*stored_identity || !*stored_ephemeral) {
    if (!*stored_identity) {
      auto identity = new_identity_pair();
      if (auto stored = sync::store_private_key("identity", matchmaker_id, identity->private_key.view()); !stored)
        return std::unexpected(stored.error());
    }
    if (!*stored_ephemeral) {
      crypto::RawKeyPair ephemeral = sync::generate_key_pair();
      if (auto stored = sync::store_private_key("ephemeral", matchmaker_id, ephemeral.private_key.view()); !stored)
        return std::unexpected(stored.error());
    }
    // Loaded back from the store because the identity may be the one just made or one that was
    // there before; the fingerprint then describes what is really stored.
    auto identity = sync::load_identity_keypair(matchmaker_id);
    if (!identity) return std::unexpected(identity.error());
    if (auto published = sync::publish_own_public_keys(matchmaker_id); !published)
      return std::unexpected(published.error());
    log::info(kLogTarget, "[Sync] Sync keys initialized for matchmaker {}", matchmaker_id);
    return KeyFingerprintResult{EnsureKeysStatus::Initialized, sync::key_fingerprint(identity->public_key)};
  }

  auto identity = sync::load_identity_keypair(matchmaker_id);
  if (!identity) return std::unexpected(identity.error());
  auto ephemeral = sync::load_ephemeral_keypair(matchmaker_id);
  if (!ephemeral) return std::unexpected(ephemeral.error());
  std::string fingerprint = sync::key_fingerprint(identity->public_key);

  // A rotation on this device whose publication failed: publish it now, before comparing.
  auto republished = sync::republish_unpublished_keys(matchmaker_id);
  if (!republished) return std::unexpected(republished.error());
  // True means the pending keys were published just now, so the directory is not fetched for
  // comparison.
  if (*republished) return KeyFingerprintResult{EnsureKeysStatus::Repaired, fingerprint};

  auto published = sync::fetch_public_keys(matchmaker_id);
  if (!published) {
    // Only a definite "not registered" leads to an upload. Any other fetch failure leaves both
    // sides untouched and answers AlreadyPresent, so that status means the local keys exist, not
    // that the directory was seen to match them.
    if (!published.error().not_registered()) {
      log::warn(kLogTarget, "[Sync] 无法确认云端公钥状态（{}），保持本地密钥不动 matchmaker={}", published.error().message,
                matchmaker_id);
      return KeyFingerprintResult{EnsureKeysStatus::AlreadyPresent, fingerprint};
    }
    if (auto uploaded = sync::publish_own_public_keys(matchmaker_id); !uploaded)
      return std::unexpected(uploaded.error());
    log::info(kLogTarget, "[Sync] Repaired missing cloud public keys for matchmaker {}", matchmaker_id);
    return KeyFingerprintResult{EnsureKeysStatus::Repaired, fingerprint};
  }
  const crypto::Bytes& cloud = published->ephemeral_public_key;
  // Only the ephemeral key decides the outcome here. The size test keeps the comparison within 32
  // bytes, and a published key of any other length counts as diverged.
  if (cloud.size() == 32 && std::equal(cloud.begin(), cloud.end(), ephemeral->begin()))
    return KeyFingerprintResult{EnsureKeysStatus::AlreadyPresent, fingerprint};
  // Neither side is overwritten on a mismatch. The status and the log line report it, and the
  // local keys stay as they are.
  log::error(kLogTarget,
             "[Sync] 本机临时公钥与云端不一致 matchmaker={}：本机无法解密对方按云端公钥发来的事件（另一台设备轮换过？）",
             matchmaker_id);
  return KeyFingerprintResult{EnsureKeysStatus::Diverged, fingerprint};
}

std::expected<std::string, std::string> get_own_key_fingerprint(std::int64_t matchmaker_id) {
  log::info(kLogTarget, "[Sync] Getting key fingerprint for matchmaker {}", matchmaker_id);
  if (auto own = require_own_account(matchmaker_id); !own) return std::unexpected(own.error());
  // Answered from the local store alone, without asking the directory.
  auto identity = sync::load_identity_keypair(matchmaker_id);
  if (!identity) return std::unexpected(identity.error());
  return sync::key_fingerprint(identity->public_key);
}

std::expected<bool, std::string> verify_key_fingerprint(std::int64_t matchmaker_id, std::string_view scanned) {
  log::info(kLogTarget, "[Sync] Verifying fingerprint for matchmaker {}", matchmaker_id);
  // Here matchmaker_id names the account whose keys are fetched and compared, which need not be
  // the logged-in one. Failing to get them is an error, while a differing fingerprint is a normal
  // answer of false.
  auto keys = sync::fetch_receiver_keys_task(matchmaker_id);
  if (!keys) return std::unexpected(keys.error());
  if (equal_ignoring_ascii_case(sync::key_fingerprint(keys->first), scanned)) {
    log::info(kLogTarget, "[Sync] Fingerprint verified successfully");
    return true;
  }
  log::warn(kLogTarget, "[Sync] Fingerprint mismatch!");
  return false;
}

std::expected<std::string, std::string> rotate_ephemeral_key(const SharedPool& shared, std::int64_t matchmaker_id) {
  log::info(kLogTarget, "[Sync] Rotating ephemeral key for matchmaker {}", matchmaker_id);
  auto pool = get_pool(shared);
  if (!pool) return std::unexpected(pool.error().to_string());
  if (auto own = require_own_account(matchmaker_id); !own) return std::unexpected(own.error());
  {
    // Without its sync_metadata row the compare-and-swap could never succeed; a first manual
    // rotation starts the account's row at version 0.
    auto conn = (*pool)->acquire();
    // The enclosing block returns the connection before the rotation starts, since the rotation is
    // handed the pool itself.
    if (!conn) return std::unexpected("Failed to create sync_metadata row: " + conn.error());
    // An existing row is left as it is, so its version is not reset and repeating the call does no
    // harm.
    if (auto made = (*conn)->execute(
            "INSERT INTO sync_metadata (matchmaker_id) VALUES (?) ON CONFLICT(matchmaker_id) DO NOTHING", matchmaker_id);
        !made)
      return std::unexpected("Failed to create sync_metadata row: " + made.error());
  }
  // The new key version goes only to the log; the caller receives a fixed sentence.
  auto rotated = sync::rotate_ephemeral_key_cas(*pool, matchmaker_id);
  if (!rotated) return std::unexpected(rotated.error().message);
  log::info(kLogTarget, "[Sync] Ephemeral key rotated successfully (key_version={})", rotated->key_version);
  return std::string("Ephemeral key rotated successfully");
}

void register_sync_keys_commands(Catalogue& catalogue) {
  catalogue.add("init_sync_keys", CommandKind::Task, [](CommandCall& call) {
    return reply_with(init_sync_keys(call.args.required<std::int64_t>("matchmakerId")));
  });
  // The return type is spelled out so that the rejection and the JSON object both convert to one
  // outcome.
  catalogue.add("ensure_sync_keys", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto result = ensure_sync_keys(call.args.required<std::int64_t>("matchmakerId"));
    if (!result) return reject(result.error());
    return result->to_json();
  });
  catalogue.add("get_own_key_fingerprint", CommandKind::Task, [](CommandCall& call) {
    return reply_with(get_own_key_fingerprint(call.args.required<std::int64_t>("matchmakerId")));
  });
  catalogue.add("verify_key_fingerprint", CommandKind::Task, [](CommandCall& call) {
    // Reading the arguments in separate statements fixes their order; inside the call itself C++
    // leaves the evaluation order of arguments unspecified.
    auto id = call.args.required<std::int64_t>("matchmakerId");
    auto scanned = call.args.required<std::string>("scannedFingerprint");
    return reply_with(verify_key_fingerprint(id, scanned));
  });
  catalogue.add("rotate_ephemeral_key", CommandKind::Task, [](CommandCall& call) {
    auto id = call.args.required<std::int64_t>("matchmakerId");
    return reply_with(rotate_ephemeral_key(call.shared_pool(), id));
  });
}

}  // namespace corvalen
