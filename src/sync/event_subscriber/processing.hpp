// Settling one batch of envelopes pulled for the logged-in account, strictly in the order given:
// each is skipped (already applied, a replay of a signed event id already applied, or lost a
// conflict), applied, refused for good, or moved into this device's holding store (it waits for
// the sender's rows, keys or re-verified identity key, or for a field key, or cannot be processed
// now). On the way: the idempotency check, the receiver's payload budget, the sender's public keys
// (fetched once per sender and call) and their pin, the signature, the opening with the current or
// previous own key, the sender check, the clock bounds, the pre-apply ownership gate, the conflict
// check of member updates and deletions, the applier frame and the account's Lamport clock. What
// was settled or safely held is then acknowledged to the relay; an envelope that could not be held
// stays there. The held envelopes are retried by `retry_held_envelopes`. Blocking; call from a
// worker thread.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "db_pool/db_pool.hpp"
#include "sync/envelope.hpp"

namespace corvalen::sync {

// An incoming clock may lead this device's by at most this much, and never pass the ceiling.
inline constexpr std::int64_t kLamportClockMaxLead = std::int64_t{1} << 32;
inline constexpr std::int64_t kLamportClockCeiling = std::numeric_limits<std::int64_t>::max() - kLamportClockMaxLead;

struct PulledEventsSummary {
  std::uint64_t applied = 0;       // applied by the frame (quarantined ones included)
  std::uint64_t skipped = 0;       // applied before, a replay, or a member event that lost to the local version
  std::uint64_t failed = 0;        // cannot be processed now (held as a failure, or left on the relay)
  std::uint64_t awaiting_key = 0;  // held until the field key is available; not a failure
  std::uint64_t rejected = 0;      // refused for good and acknowledged
  std::uint64_t member_settled = 0;    // member events applied or lost to the local version
  std::uint64_t member_unsettled = 0;  // member events failed, held or rejected after opening
  std::uint64_t held = 0;              // held until the sender's rows, keys or verified key are in place
  std::string last_failure{};          // the text of the last failure counted in `failed`
  bool more_on_relay = false;          // the round stopped at its envelope limit with more pending

  // The counters only.
  bool operator==(const PulledEventsSummary& o) const {
    return applied == o.applied && skipped == o.skipped && failed == o.failed && awaiting_key == o.awaiting_key &&
           rejected == o.rejected && member_settled == o.member_settled && member_unsettled == o.member_unsettled &&
           held == o.held;
  }
};

// Settles `envelopes` for the account `own_id`; `log_tag` heads the log lines ("[Sync]"). The call
// fails as a whole, before anything is acknowledged, when the own current ephemeral key cannot be
// read ("Failed to get receiver private key: {}") or the idempotency query fails ("Idempotency
// check failed for event {}: Failed to check applied event: {}").
std::expected<PulledEventsSummary, std::string> process_pulled_events(const db::PoolHandle& pool, std::int64_t own_id,
                                                                      const std::vector<EncryptedSyncEvent>& envelopes,
                                                                      std::string_view log_tag);

// Tries the held envelopes of `own_id` that are due (at most kHeldRetriesPerRound, least recently
// tried first): each settled one leaves the holding store and is counted as applied, skipped or
// rejected; the others stay held with their new reason and are not counted again. Fails like
// `process_pulled_events`, and with "Failed to read held events: {}".
std::expected<PulledEventsSummary, std::string> retry_held_envelopes(const db::PoolHandle& pool, std::int64_t own_id,
                                                                     std::string_view log_tag);

// After an applied event: the account's clock becomes one more than the larger of the stored and
// the event's value (the event's value plus one without a stored row), in one statement.
// Failures are ignored.
void raise_lamport_clock(const db::PoolHandle& pool, std::int64_t own_id, std::int64_t event_clock);

}  // namespace corvalen::sync
