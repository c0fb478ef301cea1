// What every applier of received sync events and the pre-apply gate share: the payload readers
// (typed values from the event's data object, and the rejections of a payload without its
// cross-device anchor), the owner lookups of a client by client_uid, the bounds check of
// work-order payloads with the quarantine record of one that carries more than it may, and the
// lookup of a work-order event's two clients. Local row ids from a payload are never trusted.
// Blocking; thread-safe as long as one connection serves one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "models/json_reader.hpp"
#include "sync/appliers/apply_outcome.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

// ---- payload readers ------------------------------------------------------------------------------

// `client_uid` when it is a non-empty text; otherwise Rejected
// "{label} 载荷缺 client_uid：数字 id 只在发送方设备上成立，无法定位本地客户".
std::expected<std::string, ApplyOutcome> require_client_uid(const nlohmann::json& data, std::string_view label);
// The value of `key` when it is a non-empty text; otherwise Rejected
// "{label} 载荷缺 {key}：数字 id 只在发送方设备上成立，无法定位本机记录".
std::expected<std::string, ApplyOutcome> require_uid_field(const nlohmann::json& data, std::string_view key,
                                                           std::string_view label);
// The member readers of the payloads: a JSON text (the empty one included, or with a fallback), a
// 64-bit integer and a boolean.
using models::json_reader::json_bool_field;
using models::json_reader::json_i64_field;
using models::json_reader::json_str_field_with_empty;
using models::json_reader::json_str_or;
// `work_order_uid` when it is a non-empty text, else none.
std::optional<std::string> payload_work_order_uid(const nlohmann::json& data);
// `sensitive_revision` when it is an integer, else 0.
std::int64_t payload_sensitive_revision(const nlohmann::json& data);
// The owner a member payload claims: `matchmaker_id` when it is an integer, else `matchmakerId`.
std::optional<std::int64_t> payload_owner_claim(const nlohmann::json& data);
// Rejected "{label} 载荷缺 matchmaker_id：无法证明这个客户属于谁".
ApplyOutcome missing_owner_claim(std::string_view label);
// A local owner as the log and refusal texts write it: "Some(7)" or "None".
std::string owner_debug_text(const std::optional<std::int64_t>& owner);

// ---- owner lookups --------------------------------------------------------------------------------

struct MemberOwnerRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> owner;  // NULL matchmaker_id
  bool operator==(const MemberOwnerRow&) const = default;
};

// "SELECT id, matchmaker_id FROM members WHERE client_uid = ?" on `tx`: none without a row;
// Failed "查询客户 {} 失败: {}" on a database failure.
std::expected<std::optional<MemberOwnerRow>, ApplyOutcome> lookup_member_owner(db::Connection& tx,
                                                                               std::string_view client_uid);

// What the account's database says of a client's owner, outside any transaction.
struct ClientOwner {
  enum class Kind { NoRow, NoOwner, Owner };
  Kind kind = Kind::NoRow;
  std::int64_t owner = 0;  // Kind::Owner
  bool operator==(const ClientOwner&) const = default;
};
// "SELECT matchmaker_id FROM members WHERE client_uid = ?"; the database error text unchanged.
std::expected<ClientOwner, std::string> lookup_client_owner(const db::PoolHandle& pool, std::string_view client_uid);

// ---- work-order payload bounds --------------------------------------------------------------------

// The violations of a work-order payload in their fixed order (profile key sets, blocked field
// names at any depth, a termination reason code outside the closed set); empty when within bounds.
std::vector<std::string> check_work_order_payload_bounds(const nlohmann::json& data);
// Logs the "[Security]" warning and writes one error_logs record of type
// "sync.work_order.payload_out_of_bounds" on `tx`; a failed insert is only logged. Never fails.
void quarantine_out_of_bounds_payload(db::Connection& tx, const SyncEvent& event, std::string_view work_order_uid,
                                      const std::vector<std::string>& violations);

// ---- work-order anchors ---------------------------------------------------------------------------

struct WorkOrderAnchors {
  std::string initiator_client_uid;
  std::string target_client_uid;
  bool operator==(const WorkOrderAnchors&) const = default;
};
struct AnchorFailure {
  enum class Kind {
    Structural,   // a key is missing or empty: the event can never name its clients
    NotYet,       // the work order has not landed on this device
    Undecidable,  // the database or the decoding failed
  };
  Kind kind = Kind::Structural;
  std::string text;
};
// The initiator and target client uids of a work-order event: from the payload of a
// work_order_upsert, from the local match_work_orders row of a progress record.
std::expected<WorkOrderAnchors, AnchorFailure> resolve_work_order_anchors(db::Connection& conn,
                                                                          const SyncEvent& event);
std::expected<WorkOrderAnchors, AnchorFailure> resolve_work_order_anchors(const db::PoolHandle& pool,
                                                                          const SyncEvent& event);

// Advances the client's backfill mark after a backfill delivery of a member record (never lowers
// it); nothing for any other event. Idempotent: the frame runs it after every applier, and an
// applier that queues records of the client runs it first, so that they leave under the generation
// the delivery brought.
std::expected<void, std::string> advance_backfill_mark(db::Connection& tx, const SyncEvent& event);

}  // namespace corvalen::sync
