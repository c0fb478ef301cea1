// The master-key escrow as the page drives it: uploading the key on request, asking its status,
// recovering it on a device that lost it, and warming up one matchmaker's field keys ahead of the
// first decryption. Command bodies run on worker threads; the key stretching of the warm-up runs on
// a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/catalogue.hpp"
#include "domain/pool.hpp"
#include "error.hpp"

namespace corvalen {

// The escrow's answer to a recovery request: the key as hex text and the SHA-256 hex of its bytes.
struct RecoverResponse {
  std::string master_key;
  std::string master_key_hash;
};
// Reads it strictly (both members texts, each once); the reader's failure text otherwise.
std::expected<RecoverResponse, std::string> parse_recover_response(std::string_view body);
// The answer to a recovery of every key the account has escrowed, `{"keys":[{"master_key",
// "master_key_hash",…},…]}` newest first, each entry read as strictly as the single answer.
std::expected<std::vector<RecoverResponse>, std::string> parse_recover_all_response(std::string_view body);
// The status answer as JSON, or the parser's failure text.
std::expected<nlohmann::ordered_json, std::string> read_escrow_status(std::string_view body);

AppResult<void> upload_master_key_escrow(const std::string& api_base_url, const std::string& auth_token,
                                         std::int64_t matcher_db_id);
// The cloud's JSON answer, unchanged.
AppResult<nlohmann::ordered_json> check_escrow_status(const std::string& api_base_url, const std::string& auth_token);
AppResult<void> warmup_derived_keys(std::int64_t matchmaker_id);

// The reasons of the recovery's failures that the page acts on, beside their texts
// (`AppError::reason`): the cloud refused this device (403), holds no escrow for the account
// (404), or the account's recoveries of the hour are spent (429).
inline constexpr std::string_view kRecoveryDeviceForbidden = "device_forbidden";
inline constexpr std::string_view kRecoveryEscrowNotFound = "escrow_not_found";
inline constexpr std::string_view kRecoveryRateLimited = "rate_limited";

// Registers the device, then recovers the key from escrow into the credential store and backup.
// CRYPTO_ERROR on failure; a 403, 404 or 429 of the cloud carries its reason above.
AppResult<void> recover_master_key(const SharedPool& shared, const std::string& auth_token);

// What re-sealing a restored backup's contact values did. `outcome` is what the page acts on:
// re-sealed (the counts say how many), no escrow for the account, an escrow holding no key but
// this installation's own (the backup's computer never escrowed its key), or the cloud's limit of
// recoveries reached (`retry_after`: the wait the cloud named, none when it named none).
// `reindexed` counts the clients whose phone or WeChat hash was made again under this
// installation's pepper (a backup's hashes are those of the computer that made it).
struct ResealRestoredReport {
  enum class Outcome { Resealed, NoEscrow, EscrowIsThisInstallation, RateLimited };
  Outcome outcome = Outcome::Resealed;
  std::uint32_t resealed = 0;
  std::uint32_t still_unreadable = 0;
  std::uint32_t reindexed = 0;
  std::optional<std::chrono::seconds> retry_after;

  // "resealed", "no_escrow", "escrow_is_this_installation", "rate_limited"
  static std::string_view outcome_name(Outcome o);
  // {"outcome","resealed","stillUnreadable","reindexed"}, and "retryAfterSeconds" (null when the
  // cloud named no wait) for a rate-limited run.
  nlohmann::ordered_json to_json() const;
};

// For a database restored from another installation of the account: first makes the phone and
// WeChat hashes of every contact value this installation opens again under its own pepper; then,
// when some contact value of the open account stays unopened, takes every master key the account
// has escrowed from the cloud (registering the device first; one recovery of the hour), opens with
// them what this installation's key cannot open, seals it again under this installation's key and
// hashes it. Nothing is asked of the cloud when every value opens. The escrowed keys are only held
// for the run: the credential store, the key backup and the process's key memo keep this
// installation's key. A row written meanwhile keeps what its write stored. Needs an open account.
AppResult<ResealRestoredReport> reseal_restored_contacts(const db::PoolHandle& pool, const std::string& auth_token);
AppResult<ResealRestoredReport> reseal_restored_contacts(const SharedPool& shared, const std::string& auth_token);

// upload_master_key_escrow, check_escrow_status, warmup_derived_keys, recover_master_key (the
// reseal's command is restored_contacts', which runs it one at a time with the login's run).
void register_escrow_commands(Catalogue& catalogue);

}  // namespace corvalen
