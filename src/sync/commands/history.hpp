// The read side of the conflict log (`get_conflict_history`): the conflicts that the inbound
// appliers resolved and wrote into `sync_conflict_log`, newest first, for the whole account or for
// one client. Blocking; thread-safe (reads only).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/pool.hpp"

namespace corvalen::sync {

inline constexpr std::int64_t kConflictHistoryDefaultLimit = 50;
inline constexpr std::int64_t kConflictHistoryMaxLimit = 200;

// One logged conflict: {"conflictId", "eventId", "memberId", "conflictType", "localLamportClock",
// "incomingLamportClock", "resolution", "resolvedAt", "recordKind", "recordUid", "fieldName",
// "clientName", "fieldLabel", "keptValue", "replacedValue", "keptBy", "keptAt", "replacedBy",
// "replacedAt"}. recordKind, recordUid and fieldName are null on rows written before conflicts
// named their record (a work order's conflict has a null memberId and names the work order by
// recordKind "work_order" and its uid). What the reader shows: clientName is the client's name (a
// work order's: "{initiator} × {target}") as it was when the conflict was decided, else the
// client's current name; fieldLabel the form's label of the field ("整条客户资料" / "整张工单" for
// the record as a whole); the kept and the replaced value as display text (contact values masked);
// who made each side (the account's name where this device knows it, else its role: "管理员" or
// "红娘", also for a row that still carries its account's placeholder name) and when (the
// version's UTC time).
// Any of these is null when it is not known.
struct SyncConflictRecord {
  std::string conflict_id;
  std::string event_id;
  std::optional<std::int64_t> member_id;
  std::string conflict_type;
  std::int64_t local_lamport_clock = 0;
  std::int64_t incoming_lamport_clock = 0;
  std::string resolution;
  std::string resolved_at;
  std::optional<std::string> record_kind;
  std::optional<std::string> record_uid;
  std::optional<std::string> field_name;
  std::optional<std::string> client_name;
  std::optional<std::string> field_label;
  std::optional<std::string> kept_value;
  std::optional<std::string> replaced_value;
  std::optional<std::string> kept_by;
  std::optional<std::string> kept_at;
  std::optional<std::string> replaced_by;
  std::optional<std::string> replaced_at;

  nlohmann::ordered_json to_json() const;
};

// The page's label of a conflict's field; none for rows without a field name.
std::optional<std::string> conflict_field_label(const std::optional<std::string>& record_kind,
                                                const std::optional<std::string>& field_name);

// 50 without a limit, else the limit within 1..200.
std::int64_t effective_conflict_limit(std::optional<std::int64_t> limit);

// The newest conflicts of `member_id` (every client when none), at most the effective limit. Fails
// with the display text of the pool's error, or "Failed to query conflict history: {}" when the
// statement or a row cannot be read (a NULL outside member_id included).
std::expected<std::vector<SyncConflictRecord>, std::string> get_conflict_history(const SharedPool& shared,
                                                                                 std::optional<std::int64_t> member_id,
                                                                                 std::optional<std::int64_t> limit);

}  // namespace corvalen::sync
