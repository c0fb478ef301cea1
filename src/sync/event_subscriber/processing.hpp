// Settling one batch of envelopes pulled for the logged-in account, strictly in the order given:
// each is skipped (already applied, or lost a conflict), applied, rejected for good, left on the
// relay for a later poll, or left waiting for a key. On the way: the idempotency check, the
// sender's public keys (fetched once per sender and call; a sender whose keys cannot be had leaves
// only its own envelopes for later), the signature, the opening with the current or previous own
// key, the sender check, the pre-apply ownership gate, the conflict check of member updates and
// deletions, the applier frame and the account's Lamport clock. The settled envelopes are then
// acknowledged to the relay. Blocking; call from a worker thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db_pool/db_pool.hpp"
#include "sync/envelope.hpp"

namespace corvalen::sync {

struct PulledEventsSummary {
  std::uint64_t applied = 0;       // applied by the frame (quarantined ones included)
  std::uint64_t skipped = 0;       // applied before, or a member event that lost to the local version
  std::uint64_t failed = 0;        // left on the relay: not ready, or a local failure
  std::uint64_t awaiting_key = 0;  // left on the relay until the field key is available
  std::uint64_t rejected = 0;      // refused for good and acknowledged
  std::uint64_t member_settled = 0;    // member events applied or lost to the local version
  std::uint64_t member_unsettled = 0;  // member events failed or rejected after opening

  bool operator==(const PulledEventsSummary&) const = default;
};

// Settles `envelopes` for the account `own_id`; `log_tag` heads the log lines ("[Sync]"). The call
// fails as a whole, before anything is acknowledged, when the own current ephemeral key cannot be
// read ("Failed to get receiver private key: {}") or the idempotency query fails ("Idempotency
// check failed for event {}: Failed to check applied event: {}").
std::expected<PulledEventsSummary, std::string> process_pulled_events(const db::PoolHandle& pool, std::int64_t own_id,
                                                                      const std::vector<EncryptedSyncEvent>& envelopes,
                                                                      std::string_view log_tag);

// After an applied event: the account's clock becomes one more than the larger of the stored and
// the event's value (the event's value plus one without a stored row), in one statement.
// Failures are ignored.
void raise_lamport_clock(const db::PoolHandle& pool, std::int64_t own_id, std::int64_t event_clock);

}  // namespace corvalen::sync
