// Sending the clients this device already holds into the event stream once more: up to the
// parent account (`backfill_client_uplink`) and down to the direct subordinates that own them
// (`backfill_client_downsync`, re-sealing contact values under the owner's label and keeping the
// repaired profile only once the owner has the event). Every event carries a fixed id per client,
// receiver and payload form, so a repeated run repeats its ids and receivers drop what they have.
// A settings marker per direction records a run in which nothing failed; later runs of the same
// payload form then return at once. Also the republish of the members whose event was held back
// (`republish_pending_sensitive_members`, run by the page's command `republish_pending_sensitive`
// and by the background republish of commands/crm/sensitive_republish). Runs in the calling task,
// one client at a time; concurrent runs are not excluded (the same ids go out, the last marker
// write wins).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/catalogue.hpp"
#include "db_pool/db_pool.hpp"
#include "domain/pool.hpp"
#include "error.hpp"
#include "models/member.hpp"

namespace corvalen {

inline constexpr std::string_view kUplinkBackfillMarker = "sync_backfill_uplink";
inline constexpr std::string_view kDownlinkBackfillMarker = "sync_backfill_downlink";

enum class BackfillDirection { Uplink, Downlink };

// Starts the background republish of the pending members on behalf of an account and returns at
// once: `spawn_sensitive_republish` of commands/crm/sensitive_republish, handed in where the
// commands are registered (it first refreshes the cloud salt, which the cloud-salt commands own).
using StartRepublish = std::function<void(db::PoolHandle pool, std::int64_t account_id)>;

struct UplinkBackfillReport {
  bool skipped = false;            // the marker matched; nothing was read or sent
  std::uint32_t published = 0;     // delivered to the parent
  std::uint32_t unreadable = 0;    // of those, sent with contact values left out as unreadable
  std::uint32_t failed = 0;        // not delivered: publish error, deferral, key not ready
  std::uint32_t skipped_rows = 0;  // rows without a client_uid

  nlohmann::ordered_json to_json() const;  // {"skipped","published","unreadable","failed","skippedRows"}
  bool operator==(const UplinkBackfillReport&) const = default;
};

struct BackfillReport {
  bool skipped = false;
  std::uint32_t published = 0;     // delivered to their owner
  std::uint32_t rekeyed = 0;       // profiles with a value re-sealed for the owner in this run
  std::uint32_t unreadable = 0;
  std::uint32_t failed = 0;
  std::uint32_t skipped_rows = 0;  // owner not a direct subordinate, or no client_uid
  std::uint64_t targets = 0;       // direct subordinates found

  // {"skipped","published","rekeyed","unreadable","failed","skippedRows","targets"}
  nlohmann::ordered_json to_json() const;
  bool operator==(const BackfillReport&) const = default;
};

// The marker's stored value, none without a row, or the database's text.
std::expected<std::optional<std::string>, std::string> read_backfill_marker(const db::PoolHandle& pool,
                                                                            std::string_view key);
// The upsert of one settings row; DATABASE_ERROR "写入设置 {} 失败: {}".
AppResult<void> write_setting(const db::PoolHandle& pool, std::string_view key, std::string_view value);
// Writes "v2" followed by `suffix` ("-pv2" or empty) under the direction's key; write_setting's error.
AppResult<void> store_backfill_marker(const db::PoolHandle& pool, BackfillDirection direction,
                                      std::string_view suffix);
// Deletes the uplink then the downlink marker (an absent row is no error); stops at the first
// failure with DATABASE_ERROR "清回填标记 {} 失败: {}".
AppResult<void> clear_backfill_markers(const db::PoolHandle& pool);

// The uplink backfill of the logged-in account (`force` repeats a run the marker says is done).
// Fails with get_pool's or the account id's error, or DATABASE_ERROR "读取上行回填标记失败: {}",
// "查询上级红娘失败: {}", "扫描待上行回填客户失败: {}" or the marker write's error. Without a
// parent nothing is sent and no marker is written, so a parent linked later still gets the clients.
// A run that held a client back for its key ends by calling `start_republish`.
AppResult<UplinkBackfillReport> backfill_client_uplink(const SharedPool& shared, bool force,
                                                       const StartRepublish& start_republish);

// The downlink backfill of the logged-in account. Fails with get_pool's or the account id's error,
// or DATABASE_ERROR "读取下行回填标记失败: {}", "查询下级红娘失败: {}", "读取托管世代失败: {}",
// "扫描待回填客户失败: {}" or the marker write's error. Without subordinates nothing is read and no
// marker is written. A run that held a client back for its key ends by calling `start_republish`.
AppResult<BackfillReport> downlink_backfill(const SharedPool& shared, bool force, const StartRepublish& start_republish);

struct RestoreBackfillReport {
  bool unrelated = false;          // the requester is neither the parent nor a direct subordinate
  bool to_parent = false;          // the requester is the parent: the clients were this account's own
  std::uint32_t published = 0;
  std::uint32_t failed = 0;        // publish error, deferral, key not ready
};

// The answer to a colleague that restored a backup (`requester`, the parent or a direct
// subordinate of `own`): every client it holds of this device's, sent to it alone as this device
// holds it, with the field versions held here, under the backfill's ids followed by
// "-r{restore_generation}" so that the relay and the requester take them again. To the parent go
// the account's own clients ("uplink-backfill-…"), to a subordinate its clients with their labels
// repaired and their custody generation ("backfill-…"). No marker is read or written. Fails with
// DATABASE_ERROR "查询上级红娘失败: {}", "查询下级红娘失败: {}", "扫描待回填客户失败: {}" or
// "读取托管世代失败: {}".
AppResult<RestoreBackfillReport> backfill_for_restore(const db::PoolHandle& pool, std::int64_t own,
                                                      std::int64_t requester, std::int64_t restore_generation);

// "republish-{client_uid}-{target}-{sensitive_revision}-{fields}{pv2}": fields are the left-out
// contact keys joined with "-" for a plaintext event that left some out, else "all"; pv2 is "-pv2"
// for a plaintext event. The same member state for the same target always gives the same id.
std::string republish_event_id(const models::Member& member, std::int64_t target,
                               const models::SensitivePublishDecision& decision);

// Publishes each pending member (of any owner held here) once, in row order, on behalf of
// `account_id`: another owner's member goes to that owner, the account's own to its parent. After
// a delivered event the mark is cleared, or set to "unreadable" when values were left out. Members
// whose keys are still not ready, without an owner, or whose publish failed keep their mark. The
// count of members published and re-marked; DATABASE_ERROR "捞取待补发客户失败: {}" when the
// selection fails, or the mark write's own error, which ends the run.
// `only_reason` limits the run to the members marked with that reason.
AppResult<std::uint32_t> republish_pending_sensitive_members(const db::PoolHandle& pool, std::int64_t account_id,
                                                              std::optional<std::string_view> only_reason = {});

// The republish of the members a write could not queue (its route could not be read, or its queue
// row not written: the "local_storage" mark), as the polling round and the manual sync run it;
// the outcome goes to the log only. A round where no member is marked costs one selection.
void resend_members_left_unqueued(const db::PoolHandle& pool, std::int64_t account_id);

// Registers `backfill_client_uplink`, `backfill_client_downsync` and `republish_pending_sensitive`;
// the backfills start the republish through `start_republish`.
void register_backfill_commands(Catalogue& catalogue, StartRepublish start_republish);

}  // namespace corvalen
