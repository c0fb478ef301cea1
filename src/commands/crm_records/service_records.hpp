// A member's service records (purchases, grants, renewals, refunds) with the membership-expiry and
// status rules that follow from them, and the per-member form of the expiry rule. Each command's
// writes run in one transaction; the timeline entries follow the commit, each in a transaction of
// its own, and their failures are only logged. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/crm_records/status_logs.hpp"
#include "commands/catalogue.hpp"
#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "domain/pool.hpp"
#include "error.hpp"

namespace corvalen {

// What a service record says: its type, package, amount, dates and notes.
struct ServiceRecordFields {
  std::string record_type;
  std::string package_name;
  std::optional<double> amount;
  std::string record_date;
  std::optional<std::string> expiry_date;
  std::optional<std::string> notes;
};

// One service_records row as the page reads it.
struct ServiceRecord {
  std::int64_t id = 0;
  ServiceRecordFields fields;

  nlohmann::ordered_json to_json() const;  // {"id","type","packageName","amount","date","expiryDate","note"}
};

// A record to store for a member.
struct NewServiceRecord {
  std::int64_t client_id = 0;
  ServiceRecordFields fields;
};

// Stores a record and applies its type's rule to the member ("退费" clears the expiry and pauses a
// member in service or expired; "续费" sets the given expiry; "购买服务" and "赠送" keep the later
// expiry; the last three bring an expired member back into service). Returns the record id. Staff
// may add records only to their own clients. The timeline entries of the changes and of the record
// go in the record's transaction, each in a savepoint: one writer's turn for the whole command, and
// an entry that fails is logged while the record stands.
AppResult<std::int64_t> add_service_record(const SharedPool& shared, const NewServiceRecord& record);

// The member's records, newest first (empty for an unknown member).
AppResult<std::vector<ServiceRecord>> get_client_service_records(const SharedPool& shared, std::int64_t client_id);

// Inside the caller's transaction: an expired member goes back into service, with its log row and
// an entry appended to `pending` for the timeline.
AppResult<void> restore_status_after_renewal(db::Connection& tx, std::int64_t client_id,
                                             std::vector<StatusChange>& pending);

// Whether a membership that ends on `date` has ended before today's local date.
bool expiry_date_passed(const std::optional<std::chrono::year_month_day>& date);

// Whether the expiry rule changes a member with this status and stored expiry: "服务中" with an
// expiry date (read as a record date) before today.
bool membership_expiry_due(std::string_view status, const std::optional<std::string>& expiry);

// The expiry rule for one member: "服务中" with an expiry date before today becomes "已过期", with
// its log row in the same transaction and its timeline entry after the commit.
AppResult<void> check_member_expiry(const db::PoolHandle& pool, std::int64_t member_id);

// The amount as the shortest decimal text that reads back as the same number, no exponent
// (1280.0 -> "1280", 99.5 -> "99.5").
std::string format_amount(double amount);

// add_service_record, get_client_service_records.
void register_crm_records_commands(Catalogue& catalogue);

}  // namespace corvalen
