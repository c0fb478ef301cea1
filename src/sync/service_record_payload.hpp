// The service records of a client as its member event carries them ("service_records": one object
// per record that has a record uid, oldest first) and their landing on a receiving device: each
// record once per uid, under the local row of its client. A record is never changed once written,
// so landing only adds what is missing. Runs on the caller's connection (inside its transaction).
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

}  // namespace corvalen::sync
