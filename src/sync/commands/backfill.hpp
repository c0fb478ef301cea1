// Sending the clients this device already holds into the event stream once more: up to the
// parent account (`backfill_client_uplink`) and down to the direct subordinates that own them
// (`backfill_client_downsync`, re-sealing contact values under the owner's label and keeping the
// repaired profile only once the owner has the event). Every event carries a fixed id per client,
// receiver and payload form, so a repeated run repeats its ids and receivers drop what they have.
// A settings marker per direction records a run in which nothing failed; later runs of the same
// payload form then return at once. Also the page's command `republish_pending_sensitive` over
// the republish routine of the member records. Runs in the calling task, one client at a time;
// concurrent runs are not excluded (the same ids go out, the last marker write wins).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/catalogue.hpp"
#include "db_pool/db_pool.hpp"
#include "domain/pool.hpp"
#include "error.hpp"

namespace corvalen {

inline constexpr std::string_view kUplinkBackfillMarker = "sync_backfill_uplink";
inline constexpr std::string_view kDownlinkBackfillMarker = "sync_backfill_downlink";

enum class BackfillDirection { Uplink, Downlink };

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
AppResult<UplinkBackfillReport> backfill_client_uplink(const SharedPool& shared, bool force);

// The downlink backfill of the logged-in account. Fails with get_pool's or the account id's error,
// or DATABASE_ERROR "读取下行回填标记失败: {}", "查询下级红娘失败: {}", "读取托管世代失败: {}",
// "扫描待回填客户失败: {}" or the marker write's error. Without subordinates nothing is read and no
// marker is written.
AppResult<BackfillReport> downlink_backfill(const SharedPool& shared, bool force);

// Registers `backfill_client_uplink`, `backfill_client_downsync` and `republish_pending_sensitive`.
void register_backfill_commands(Catalogue& catalogue);

}  // namespace corvalen
