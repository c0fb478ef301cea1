// Contacts of a backup made on another computer of the account, read again by themselves. The
// login that swaps in a restored database marks it (the settings row "restored_contacts_recovery");
// while the mark stays, each login of the account runs reseal_restored_contacts in the background,
// as one of the account's owned tasks (the logout stops it; the mark then waits for the next
// login): the phone and WeChat hashes made again under this installation's pepper, and the contact
// values that only the backup's computer's key opens opened with the account's escrowed keys and
// sealed again under this installation's key. A run that reads everything removes the mark; one
// that cannot keeps it with its reason. The page asks with restored_contacts_status and hears every
// change as the event "restored-contacts-status"; retry_restored_contacts runs it again at once,
// and the settings page's reseal_restored_contacts runs it in the foreground.
// Thread-safe: one run at a time, its state in a process-wide cell under a mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/app_handle.hpp"
#include "commands/catalogue.hpp"
#include "commands/cloud_salt/escrow.hpp"
#include "db_pool/db_pool.hpp"
#include "domain/pool.hpp"
#include "error.hpp"

namespace corvalen {

inline constexpr std::string_view kRestoredContactsKey = "restored_contacts_recovery";
inline constexpr std::string_view kRestoredContactsEvent = "restored-contacts-status";

// Where reading the restored contacts stands for the open account. `state`: none (nothing waits),
// pending (marked, no run yet in this login), running (waiting for the cloud salt, hashing, asking
// the cloud), done (this login's run read every value) or failed, with `reason`: no_escrow (no
// escrowed key opens the values left: the counts say how many; the backup's computer escrows its
// key at its next login with network), rate_limited (the recoveries of the hour are spent; the
// run tries again by itself at `retry_at`) or unavailable (the cloud, the network or the keys
// failed; the next login or a retry tries again).
struct RestoredContactsStatus {
  enum class State { None, Pending, Running, Done, Failed };
  enum class Reason { None, NoEscrow, RateLimited, Unavailable };
  State state = State::None;
  Reason reason = Reason::None;
  std::uint32_t resealed = 0;
  std::uint32_t still_unreadable = 0;
  std::uint32_t reindexed = 0;
  std::optional<std::string> retry_at;  // RFC 3339 UTC, to the second

  // {"state","reason"(null without one),"resealed","stillUnreadable","reindexed","retryAt"(null)}
  nlohmann::ordered_json to_json() const;
  // The settings row's text as to_json wrote it; none when it is no such object.
  static std::optional<RestoredContactsStatus> from_text(std::string_view text);
  bool operator==(const RestoredContactsStatus&) const = default;
};

// Writes the mark (state pending) into a database just swapped in from a backup. The database
// lifecycle calls it before the pool is installed.
AppResult<void> mark_restored_contacts_pending(const db::PoolHandle& pool);

// At every login, once the pool is installed: forgets what an earlier login's run left in the
// cell and, when the database holds the mark, starts the run (events through `app`).
void start_restored_contacts_recovery(AppHandle& app, const db::PoolHandle& pool, std::int64_t account_id);

// The open account's status: the run's of this login, else the mark's, else none.
AppResult<RestoredContactsStatus> restored_contacts_status(const SharedPool& shared);

// Ends a running run's wait for the cloud's limit at once, or starts a run when the mark is there
// and none runs; the status after that (none without a mark).
AppResult<RestoredContactsStatus> retry_restored_contacts(AppHandle& app, const SharedPool& shared);

// The page's own run (the settings page's button), one at a time with the background run; when the
// database holds the mark, its outcome settles the mark as the background run's would.
AppResult<ResealRestoredReport> reseal_restored_contacts_now(AppHandle& app, const SharedPool& shared,
                                                             const std::string& auth_token);

// reseal_restored_contacts, restored_contacts_status, retry_restored_contacts.
void register_restored_contacts_commands(Catalogue& catalogue);

}  // namespace corvalen
