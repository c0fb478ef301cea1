// This device's holding store of received envelopes that could not be settled when they arrived:
// the envelope as the relay served it (still sealed and signed), why it is held, and when it was
// last tried. An envelope is moved here, and only then acknowledged to the relay, so that what
// waits (a sender whose rows or keys are not here yet, a key that changed since it was verified, a
// field key) or what cannot be read (a plaintext of a newer version, an envelope no key opens, a
// local failure) never fills the relay's pull window. The pull round retries what can clear.
// Also the ledger of envelopes refused for good, and the counts the sync status shows.
// Blocking; thread-safe (each call takes its own connection).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "sync/envelope.hpp"

namespace corvalen::sync {

enum class HoldReason {
  NotYet,             // "not_yet": the sender's or owner's rows or links are not on this device yet
  SenderKeysMissing,  // "sender_keys_missing": the sender's public keys could not be had
  KeyChanged,         // "key_changed": the relay serves another identity key than the one verified
  AwaitingKey,        // "awaiting_key": the field key of the sensitive values is not available yet
  LocalFailure,       // "local_failure": a query or write of this device failed
  Unreadable,         // "unreadable": the plaintext is no event this build reads
  Undecryptable,      // "undecryptable": none of this device's keys opens it
  // "awaiting_custody": the client's row here names another holder than the event speaks for;
  // retried once that row changes holder, and listed with the client until then
  AwaitingCustody,
};

// The text shown for a changed identity key, in the status and the log.
inline constexpr std::string_view kKeyChangedText = "key changed since it was verified";
// Held envelopes retried by one round, least recently tried first.
inline constexpr std::size_t kHeldRetriesPerRound = 200;

std::string_view hold_reason_code(HoldReason reason);
std::optional<HoldReason> parse_hold_reason(std::string_view code);
// Failures are counted as failed events; the other reasons as held ones.
bool hold_reason_is_failure(HoldReason reason);
// The user text of a reason.
std::string_view hold_reason_user_text(HoldReason reason);

// Keeps `envelope` (or, when it is held already, updates its reason, detail, attempts and last
// try). `plaintext_event_id` is the signed event id when the envelope was opened;
// `waiting_client_uid` the client whose row it waits for (AwaitingCustody), whose holder at this
// moment is kept beside it.
std::expected<void, std::string> hold_envelope(const db::PoolHandle& pool, const EncryptedSyncEvent& envelope,
                                               HoldReason reason, std::string_view detail,
                                               const std::optional<std::string>& plaintext_event_id,
                                               std::string_view waiting_client_uid = {});
// Removes a held envelope once it is settled.
std::expected<void, std::string> release_held_envelope(const db::PoolHandle& pool, const std::string& envelope_id);

// The held envelopes of `receiver_id` due for a retry: every reason that can clear by itself, an
// unreadable one when this build is not the one that held it, and one waiting for a client's row
// once that row names another holder than when it was held; least recently tried first.
std::expected<std::vector<EncryptedSyncEvent>, std::string> held_envelopes_due(const db::PoolHandle& pool,
                                                                               std::int64_t receiver_id,
                                                                               std::size_t limit);

// Whether another held envelope than `envelope_id` carries the signed event id.
std::expected<bool, std::string> plaintext_event_is_held(const db::PoolHandle& pool, const std::string& plaintext_id,
                                                         const std::string& envelope_id);

// Notes an envelope refused for good; a failure is logged.
void record_refused_event(const db::PoolHandle& pool, const EncryptedSyncEvent& envelope,
                          const std::optional<std::string>& plaintext_event_id, std::string_view reason,
                          std::string_view detail);

struct HeldReasonCount {
  std::string reason;  // the stored code
  std::int64_t count = 0;
  std::string diagnostic;
  bool failure = false;
};

// An event held because the client's row here names another holder (AwaitingCustody).
struct RefusedClient {
  std::string client_uid;
  std::optional<std::string> client_name;  // none when this device has no row of the client
  std::int64_t sender_id = 0;
  std::string detail;
  std::string held_at;  // "%Y-%m-%dT%H:%M:%SZ"
};

struct HoldingCounts {
  std::int64_t held = 0;     // waiting reasons (AwaitingCustody apart)
  std::int64_t failed = 0;   // failure reasons
  std::int64_t refused = 0;  // refused for good
  std::optional<std::string> last_detail;  // of the most recently tried held envelope
  // When the oldest envelope held for a failure was held ("%Y-%m-%dT%H:%M:%SZ"); none without one.
  std::optional<std::string> failing_since;
  std::vector<HeldReasonCount> reasons;    // largest first, failures included, AwaitingCustody apart
  std::vector<RefusedClient> refused_clients;  // AwaitingCustody, oldest first
};

// The counts of `receiver_id` on a borrowed connection.
std::expected<HoldingCounts, std::string> read_holding_counts(db::Connection& conn, std::int64_t receiver_id);

}  // namespace corvalen::sync
