/*
 * Carries a client's service records and status changes between devices as JSON arrays inside the
 * member event. On the sending side, read_block runs a query and turns each row into an entry; on
 * the receiving side, the land functions find the array with block_of, pass over unusable entries
 * and insert the rest. The uid ties the two sides together: rows without one are not sent, and a
 * uid already present is not inserted again. Landing the same payload twice therefore adds nothing
 * the second time.
 */
#include "sync/service_record_payload.hpp"

#include "models/json_reader.hpp"

namespace corvalen::sync {
namespace {

using models::json_reader::json_str_field_with_empty;

// Keeps SQL NULL apart from an empty text, which goes out as "".
nlohmann::json text_or_null(db::Statement& st, int column) {
  auto v = st.get_opt_text(column);
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}


// The array under `key` of a payload; none when there is none.
const nlohmann::json* block_of(const nlohmann::json& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  auto block = data.find(key);
  // A value of another type under the key counts as no block. The pointer refers into `data` and
  // is valid only while that lives unchanged.
  return block != data.end() && block->is_array() ? &*block : nullptr;
}

// The rows of `sql` (whose one placeholder is the member id), each made an entry by `entry_of`,
// oldest first as the statement orders them.
template <typename EntryOf>
db::DbValue<nlohmann::json> read_block(db::Connection& conn, std::string_view sql, std::int64_t member_id,
                                       EntryOf entry_of) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  st->bind(1, member_id);
  nlohmann::json block = nlohmann::json::array();
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // A member without rows gives an empty array, not null. A failure midway returns the error and
    // drops the entries gathered so far.
    if (!*row) return block;
    // `entry_of` reads the statement's current row, so it must not step the statement itself.
    block.push_back(entry_of(*st));
  }
}

}  // namespace

// The get_text and get_double indexes follow the SELECT list; a column added in the middle shifts
// those after it.
db::DbValue<nlohmann::json> service_records_block(db::Connection& conn, std::int64_t member_id) {
  return read_block(conn,
                    "SELECT record_uid, record_type, package_name, amount, record_date, expiry_date, notes, created_at "
                    "FROM service_records WHERE client_id = ? AND record_uid IS NOT NULL ORDER BY id",
                    member_id, [](db::Statement& st) {
                      nlohmann::json entry = nlohmann::json::object();
                      entry["record_uid"] = st.get_text(0);
                      entry["record_type"] = st.get_text(1);
                      entry["package_name"] = st.get_text(2);
                      // An amount of zero and no amount stay distinct: the first is sent as 0.0,
                      // the second as null.
                      entry["amount"] = st.is_null(3) ? nlohmann::json(nullptr) : nlohmann::json(st.get_double(3));
                      entry["record_date"] = st.get_text(4);
                      entry["expiry_date"] = text_or_null(st, 5);
                      entry["notes"] = text_or_null(st, 6);
                      entry["created_at"] = st.get_text(7);
                      return entry;
                    });
}

// `member_id` is the client's row id on this device. The entries carry no client id, since row ids
// are local to each database.
db::DbResult land_service_records(db::Connection& conn, std::int64_t member_id, const nlohmann::json& data) {
  const nlohmann::json* block = block_of(data, kServiceRecordsKey);
  if (!block) return {};
  for (const auto& entry : *block) {
    if (!entry.is_object()) continue;
    auto uid = json_str_field_with_empty(entry, "record_uid");
    auto type = json_str_field_with_empty(entry, "record_type");
    auto date = json_str_field_with_empty(entry, "record_date");
    // One unusable entry is skipped without holding up the others. The uid must also be non-empty
    // because it is the conflict key: several entries with "" would collapse into one row.
    if (!uid || uid->empty() || !type || !date) continue;
    std::optional<double> amount;
    // An integer such as 300 is read as 300.0; a number sent as text, such as "300", leaves the
    // amount unset while the row still lands.
    if (auto it = entry.find("amount"); it != entry.end() && it->is_number()) amount = it->get<double>();
    auto created = json_str_field_with_empty(entry, "created_at");
    // The conflict is on the uid alone, so a row already held stays as it is, even if it sits
    // under another client. A missing created_at is filled with the local time of landing.
    auto inserted = conn.execute(
        "INSERT INTO service_records (client_id, record_type, package_name, amount, record_date, expiry_date, notes, "
        "created_at, record_uid) VALUES (?, ?, ?, ?, ?, ?, ?, COALESCE(?, datetime('now','localtime')), ?) "
        "ON CONFLICT(record_uid) DO NOTHING",
        member_id, *type, json_str_field_with_empty(entry, "package_name").value_or(""), amount, *date, json_str_field_with_empty(entry, "expiry_date"),
        json_str_field_with_empty(entry, "notes"), created, *uid);
    // Entries inserted before the failure are undone only if the caller rolls its transaction
    // back.
    if (!inserted) return std::unexpected(inserted.error());
  }
  return {};
}

// Ordering by id sends the changes in the order they were inserted here, and landing then inserts
// them in that same order.
db::DbValue<nlohmann::json> status_changes_block(db::Connection& conn, std::int64_t member_id) {
  return read_block(conn,
                    "SELECT change_uid, before_status, after_status, operator_name, change_time, notes "
                    "FROM status_change_logs WHERE client_id = ? AND change_uid IS NOT NULL ORDER BY id",
                    member_id, [](db::Statement& st) {
                      nlohmann::json entry = nlohmann::json::object();
                      entry["change_uid"] = st.get_text(0);
                      entry["before_status"] = st.get_text(1);
                      entry["after_status"] = st.get_text(2);
                      entry["operator_name"] = st.get_text(3);
                      entry["change_time"] = st.get_text(4);
                      entry["notes"] = text_or_null(st, 5);
                      return entry;
                    });
}

// Follows the same steps as land_service_records, with change_uid as the conflict key.
db::DbResult land_status_changes(db::Connection& conn, std::int64_t member_id, const nlohmann::json& data) {
  const nlohmann::json* block = block_of(data, kStatusChangesKey);
  if (!block) return {};
  for (const auto& entry : *block) {
    if (!entry.is_object()) continue;
    auto uid = json_str_field_with_empty(entry, "change_uid");
    auto before = json_str_field_with_empty(entry, "before_status");
    auto after = json_str_field_with_empty(entry, "after_status");
    // Both statuses must be present, though either may be empty. A missing operator does not drop
    // the entry: the insert puts '系统' in its place.
    if (!uid || uid->empty() || !before || !after) continue;
    // The row keeps the time it was written at on its device, so that every holder orders the
    // history alike; one that came without it is stamped now.
    auto inserted = conn.execute(
        "INSERT INTO status_change_logs (client_id, before_status, after_status, operator_name, change_time, notes, "
        "change_uid) VALUES (?, ?, ?, COALESCE(?, '系统'), COALESCE(?, datetime('now','localtime')), ?, ?) "
        "ON CONFLICT(change_uid) DO NOTHING",
        member_id, *before, *after, json_str_field_with_empty(entry, "operator_name"), json_str_field_with_empty(entry, "change_time"),
        json_str_field_with_empty(entry, "notes"), *uid);
    if (!inserted) return std::unexpected(inserted.error());
  }
  return {};
}

}  // namespace corvalen::sync
