// The deferred outbound queue (`sync_deferred_events`): one row per outbound event and receiving
// account from before its first delivery attempt until the relay accepted it, with its reason,
// attempt count, retry time (exponential back-off with a per-event jitter), quarantine, claim
// lease and handover gate; the row operations, and the drain that delivers a sender's due rows
// within a time budget. Payloads are stored only in the encrypted "q1:" form.
// Every operation runs in its caller's task, one statement at a time on the pool; several drains
// may run at once, kept off each other's rows by the claim lease. A drain run holds its leases in
// this process while it runs: its claims are noted as it takes them, what it still holds when it
// ends is freed then (a row it could not judge keeps its lease until the lease runs out), and a
// manual sync may take them over (take_over_queue_leases). Row operations never fail towards
// their caller: failures are logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_pool/db_pool.hpp"
#include "sync/delivery_receipts.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

inline constexpr std::int64_t kClaimLeaseSeconds = 300;
// The failed-attempt count from which a row is quarantined.
inline constexpr std::int64_t kQuarantineAttempts = 20;

struct RetrySchedule {
  std::int64_t delay_seconds = 0;
  bool quarantine = false;

  bool operator==(const RetrySchedule&) const = default;
};

// The delay after the `attempts`-th failure: 60 s doubling up to 3600 s, plus a jitter of -20..+20
// percent fixed by the SHA-256 of the event id, held within 1..7200 s; quarantine from 20 attempts.
RetrySchedule deferred_retry_schedule(std::string_view event_id, std::int64_t attempts);

// Records a failed delivery of `event` to `receiver_id` (payload: the event's plaintext JSON),
// creating the row with 1 attempt or adding one to the existing row, then schedules its retry.
// Nothing is written when the payload cannot be encrypted.
void defer_event(const db::PoolHandle& pool, const SyncEvent& event, std::int64_t receiver_id, std::string_view payload,
                 DeferReason reason, std::string_view last_error);

// One more failed attempt of an existing row, then its schedule; a missing row is not recreated.
void bump_deferred_attempts(const db::PoolHandle& pool, std::string_view event_id, DeferReason reason,
                            std::string_view last_error);

// Writes the row's next attempt time and quarantine mark from `attempts` and releases its claim. A
// row whose receiver has never signed in (peer_unregistered) is never quarantined: it waits.
void schedule_deferred_retry(const db::PoolHandle& pool, std::string_view event_id, std::int64_t attempts,
                             DeferReason reason);

// Removes the row; a missing row is no error.
void delete_delivered_deferred_event(const db::PoolHandle& pool, std::string_view event_id);
// The same on `conn` (inside the caller's transaction, when it has one).
void delete_delivered_deferred_event(db::Connection& conn, std::string_view event_id);

// Returns the sender's rows paused with "account_disabled" to the never-failed state; the number
// of rows changed, 0 after a logged failure.
std::uint64_t resume_account_disabled_rows(const db::PoolHandle& pool, std::int64_t sender_id);

// Takes the sender's rows for a receiver that has never signed in out of the quarantine an earlier
// version put them in, so that they wait for her first login as new ones do; the number of rows
// changed, 0 after a logged failure.
std::uint64_t release_rows_awaiting_sign_in(const db::PoolHandle& pool, std::int64_t sender_id);

// Makes the sender's rows that wait for their retry time due now (quarantined rows and rows paused
// for a disabled account excepted); the number of rows changed, 0 after a logged failure.
std::uint64_t make_waiting_rows_due(const db::PoolHandle& pool, std::int64_t sender_id);

// Frees the sender's rows leased before this process began: their drainer ended with the process
// (killed, say) and would otherwise keep them from every drain for the rest of the lease. Returns
// how many; 0 after a logged failure.
std::uint64_t release_claims_of_ended_processes(const db::PoolHandle& pool, std::int64_t sender_id);

// The counters of one drain run.
struct DrainSummary {
  std::uint64_t delivered = 0;
  std::uint64_t still_deferred = 0;  // sealing refused while the receiver's key rotates
  std::uint64_t failed = 0;          // other seal failures and failed uploads, permanent ones included
  std::uint64_t revoked = 0;         // receiver off the edges (voided or at claim) or custody stale
  std::uint64_t pending = 0;         // claimed but left for a later run: edges or ownership unreadable
  // The run ended on its claims budget, so due rows may be left that the next run can take at once.
  bool claims_used_up = false;

  DrainSummary& operator+=(const DrainSummary& o) {
    delivered += o.delivered;
    still_deferred += o.still_deferred;
    failed += o.failed;
    revoked += o.revoked;
    pending += o.pending;
    return *this;
  }
  // The counters only.
  bool operator==(const DrainSummary& o) const {
    return delivered == o.delivered && still_deferred == o.still_deferred && failed == o.failed &&
           revoked == o.revoked && pending == o.pending;
  }
};

// One delivery attempt of a drain, told after its row was settled: the relay holds the event (no
// error), or its seal or upload failed with `error`.
struct DrainAttempt {
  std::string_view event_id;
  std::string_view event_type;
  std::int64_t receiver_id = 0;
  std::optional<std::string_view> error;
};

// Which rows a drain takes, and who hears of each attempt.
struct DrainScope {
  std::vector<std::string> event_types;                 // only rows of these types; every row when empty
  bool all_but = false;                                 // every row but those of `event_types` instead
  std::function<void(const DrainAttempt&)> on_attempt;  // none: nobody
  // How many rows may be on their way to the relay at once (lanes of threads of the account's
  // tasks beside the run's own); the rows of one client always go one after another, in the order
  // they were claimed. With 1 every step runs in the calling task.
  std::size_t lanes = 1;
};

// Delivers the due rows of `sender_id` in `scope` (legacy plain payloads re-encrypted first, rows
// of revoked receivers voided), claimed one at a time and sent in the scope's lanes, until no row
// is claimable, the claims budget (the due count held within 10..200) is used (`claims_used_up`),
// `budget` has passed after a sealed row, or the run is stopped: by the stop of the task that
// runs it (a logout) or by a take-over. A stopped run breaks its uploads in flight off and leaves
// those rows as they were, counting no attempt; rows it claimed and had not begun are freed.
// Returns once its lanes have ended. Fails only when the due rows cannot be counted:
// "读取暂存队列失败: {}".
std::expected<DrainSummary, std::string> drain_outbound_queue(std::chrono::nanoseconds budget,
                                                              const db::PoolHandle& pool, std::int64_t sender_id,
                                                              const DrainScope& scope = {});

// Takes the sender's rows back from whatever holds their leases, for a drain that must send them
// now (the manual sync): every drain run of this process holding the sender's rows is stopped (its
// upload in flight, which may wait on a relay that never answers, is broken off) and waited for up
// to `wait`, each freeing its rows as it ends; then every lease of the sender that no running
// drain holds is freed (one left by a run that could not free it, or by another run of the
// program). A run that does not end within `wait` keeps its rows, so that no row is ever sent
// twice at once. Returns how many leases that last step freed; 0 after a logged failure.
std::uint64_t take_over_queue_leases(const db::PoolHandle& pool, std::int64_t sender_id,
                                     std::chrono::milliseconds wait);

}  // namespace corvalen::sync
