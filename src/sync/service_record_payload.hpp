// The service records and the status changes of a client as its member event carries them
// ("service_records" and "status_changes": one object per row that has a uid, oldest first) and
// their landing on a receiving device: each row once per uid, under the local row of its client.
// Neither is changed once written, so landing only adds what is missing, and every holder of the
// client comes to hold the same history whichever of its events reach it. Runs on the caller's
// connection (inside its transaction).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"

namespace corvalen::sync {

inline constexpr std::string_view kServiceRecordsKey = "service_records";

// [{"record_uid","record_type","package_name","amount","record_date","expiry_date","notes",
// "created_at"}, ...] of the member's records with a uid; SQLite's text on failure.
db::DbValue<nlohmann::json> service_records_block(db::Connection& conn, std::int64_t member_id);

// Inserts the entries of `data`'s block that this device does not hold yet for `member_id`; an
// entry without a uid, a type or a date is left out. No block: nothing. SQLite's text on failure.
db::DbResult land_service_records(db::Connection& conn, std::int64_t member_id, const nlohmann::json& data);

inline constexpr std::string_view kStatusChangesKey = "status_changes";

// [{"change_uid","before_status","after_status","operator_name","change_time","notes"}, ...] of the
// member's status-change rows with a uid; SQLite's text on failure.
db::DbValue<nlohmann::json> status_changes_block(db::Connection& conn, std::int64_t member_id);

// Inserts the entries of `data`'s block that this device does not hold yet for `member_id`, with
// the time and the operator they were written with on their device; an entry without a uid or
// either status is left out. No block: nothing. SQLite's text on failure.
db::DbResult land_status_changes(db::Connection& conn, std::int64_t member_id, const nlohmann::json& data);

}  // namespace corvalen::sync
