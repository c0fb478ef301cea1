// The maintenance steps run on a freshly opened account database before it is installed: the own
// matchmaker row, repairs of damaged matchmaker rows, parent edges, and membership expiry. None can
// fail the login: each logs its own failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "db_pool/db_pool.hpp"
#include "domain/sensitive.hpp"
#include "error.hpp"

namespace corvalen {

// Makes sure the parent row exists (as an inactive administrator placeholder) and records the edge.
AppResult<void> write_parent_edge(const db::PoolHandle& pool, std::int64_t matchmaker_id, std::int64_t parent_id);

void ensure_matchmaker(const db::PoolHandle& pool, std::int64_t account_id, bool is_admin,
                       std::optional<std::int64_t> parent_id);
void repair_matchmakers(const db::PoolHandle& pool);
// Administrator devices: every staff row without a parent gets the administrator as parent.
void backfill_parent_edges(const db::PoolHandle& pool, std::int64_t account_id);
// "服务中" members whose membership ended before today become "已过期"; returns the count or the failure.
AppResult<std::int64_t> batch_check_expiry(const db::PoolHandle& pool);
// The condition of the members batch_check_expiry changes: in service, with an expiry whose date()
// lies before today's local date. The status is compared as `+status`, which keeps the planner off
// the status index (nearly every row of a large agency is in service) and on the partial index of
// the expiry, where the date test runs on the index entries before any row is read.
const std::string& expired_membership_condition();

// Once per database and way (until the settings row above holds kPhoneHashesVersion): every
// client's phone_hash becomes the hash of its opened phone number as phone_hash_input gives it, so
// that numbers stored by earlier versions meet their other spellings in the duplicate checks and
// the search, and a phone that is no number ("无", "0") loses its hash. The sealed values and the
// sensitive revision stay as they are; a row changed meanwhile keeps what its write stored. Rows
// whose phone this device cannot open keep their hash, and leave the row unwritten so that a later
// login tries again; so does a stop or a hash that cannot be computed (the pepper not ready). A row
// a write changed between the pass's reading and its writing is read and planned again. Returns the
// rows changed.
// Where one turn of a pass spent its time, from the turn taken to the connection given back, and
// how much of it the thread ran (against the wall time: the rest it was preempted or blocked).
struct TurnPhases {
  using Duration = std::chrono::steady_clock::duration;
  Duration total{};
  Duration begin{};      // BEGIN IMMEDIATE
  Duration updates{};    // the rows' UPDATEs
  Duration commit{};
  Duration give_back{};  // the connection back to the pool, the turn passed on
  Duration cpu{};        // the thread's CPU time over the whole turn
  std::size_t rows = 0;
  long preempted = 0;  // involuntary context switches during the turn
  long blocked = 0;    // voluntary ones (waits for I/O or a lock)
};
// How a pass wrote: its turns, the longest of them with its phases (the longest a user's write
// that came at its start waited for it), and the work it did beside its turns.
struct PassTurns {
  std::size_t count = 0;
  std::chrono::steady_clock::duration longest{};
  TurnPhases longest_turn;
  std::chrono::steady_clock::duration longest_wait{};        // for a turn, before it
  std::chrono::steady_clock::duration longest_checkpoint{};  // after a turn, beside the writes
  std::chrono::steady_clock::duration plan{};                // reading and hashing, before the first turn
  std::int64_t longest_log = 0;  // the most pages the log held after a turn
  // Counts one turn: its phases, the wait before it, the checkpoint after it, the log's pages then.
  void note(const TurnPhases& turn, std::chrono::steady_clock::duration wait,
            std::chrono::steady_clock::duration checkpoint, std::int64_t log_pages);
};
AppResult<std::int64_t> normalize_phone_hashes(const db::PoolHandle& pool, std::stop_token stop = {},
                                               PassTurns* turns = nullptr);

}  // namespace corvalen
