#include "sync/service_record_payload.hpp"

namespace corvalen::sync {
namespace {

nlohmann::json text_or_null(db::Statement& st, int column) {
  auto v = st.get_opt_text(column);
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

const nlohmann::json* text_member(const nlohmann::json& entry, std::string_view key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? &*it : nullptr;
}

std::optional<std::string> opt_text(const nlohmann::json& entry, std::string_view key) {
  const nlohmann::json* v = text_member(entry, key);
  return v ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

}  // namespace

db::DbValue<nlohmann::json> service_records_block(db::Connection& conn, std::int64_t member_id) {
  auto st = conn.prepare(
      "SELECT record_uid, record_type, package_name, amount, record_date, expiry_date, notes, created_at "
      "FROM service_records WHERE client_id = ? AND record_uid IS NOT NULL ORDER BY id");
  if (!st) return std::unexpected(st.error());
  st->bind(1, member_id);
  nlohmann::json block = nlohmann::json::array();
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return block;
    nlohmann::json entry = nlohmann::json::object();
    entry["record_uid"] = st->get_text(0);
    entry["record_type"] = st->get_text(1);
    entry["package_name"] = st->get_text(2);
    entry["amount"] = st->is_null(3) ? nlohmann::json(nullptr) : nlohmann::json(st->get_double(3));
    entry["record_date"] = st->get_text(4);
    entry["expiry_date"] = text_or_null(*st, 5);
    entry["notes"] = text_or_null(*st, 6);
    entry["created_at"] = st->get_text(7);
    block.push_back(std::move(entry));
  }
}

db::DbResult land_service_records(db::Connection& conn, std::int64_t member_id, const nlohmann::json& data) {
  if (!data.is_object()) return {};
  auto block = data.find(kServiceRecordsKey);
  if (block == data.end() || !block->is_array()) return {};
  for (const auto& entry : *block) {
    if (!entry.is_object()) continue;
    auto uid = opt_text(entry, "record_uid");
    auto type = opt_text(entry, "record_type");
    auto date = opt_text(entry, "record_date");
    if (!uid || uid->empty() || !type || !date) continue;
    std::optional<double> amount;
    if (auto it = entry.find("amount"); it != entry.end() && it->is_number()) amount = it->get<double>();
    auto created = opt_text(entry, "created_at");
    auto inserted = conn.execute(
        "INSERT INTO service_records (client_id, record_type, package_name, amount, record_date, expiry_date, notes, "
        "created_at, record_uid) VALUES (?, ?, ?, ?, ?, ?, ?, COALESCE(?, datetime('now','localtime')), ?) "
        "ON CONFLICT(record_uid) DO NOTHING",
        member_id, *type, opt_text(entry, "package_name").value_or(""), amount, *date, opt_text(entry, "expiry_date"),
        opt_text(entry, "notes"), created, *uid);
    if (!inserted) return std::unexpected(inserted.error());
  }
  return {};
}

}  // namespace corvalen::sync
