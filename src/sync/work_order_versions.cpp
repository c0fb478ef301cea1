/*
 * Decides which version a work-order event carries, and converts that version to and from its JSON
 * key. A local change stores a new version and names the previous one as its base; a resend
 * carries the stored version without a base; a relay compares the stored version with the received
 * key to choose between them. Database errors go back to the caller, except in the relay path,
 * which logs them and carries no version.
 */
#include "sync/work_order_versions.hpp"

#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::work_order_versions";

}  // namespace

nlohmann::json carried_version_json(const CarriedVersion& carried) {
  nlohmann::json out = version_json(carried.version);
  out["based_on"] = carried.based_on ? version_json(*carried.based_on) : nlohmann::json(nullptr);
  return out;
}

std::optional<CarriedVersion> carried_version(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(kRecordVersionKey);
  if (it == data.end()) return std::nullopt;
  auto version = version_from_json(*it);
  // Without a readable version the whole key counts as absent, even if its "based_on" could be
  // read.
  if (!version) return std::nullopt;
  CarriedVersion out{std::move(*version)};
  if (auto base = it->find("based_on"); base != it->end()) out.based_on = version_from_json(*base);
  return out;
}

db::DbValue<CarriedVersion> stamp_local_work_order_change(db::Connection& conn, std::string_view work_order_uid,
                                                          std::int64_t account_id) {
  // Must be read before the store below replaces it. With lamport 5 stored and 9 issued, the
  // result is version 9 based on 5.
  auto before = load_record_version(conn, RecordKind::WorkOrder, work_order_uid);
  if (!before) return std::unexpected(before.error());
  auto version = next_local_version(conn, account_id);
  if (!version) return std::unexpected(version.error());
  if (auto stored = store_record_version(conn, RecordKind::WorkOrder, work_order_uid, kWholeRecord, *version); !stored)
    return std::unexpected(stored.error());
  return CarriedVersion{std::move(*version), std::move(*before)};
}

db::DbValue<std::optional<CarriedVersion>> stored_work_order_version(db::Connection& conn,
                                                                    std::string_view work_order_uid) {
  auto stored = load_record_version(conn, RecordKind::WorkOrder, work_order_uid);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<CarriedVersion>();
  return std::optional<CarriedVersion>(CarriedVersion{std::move(**stored)});
}

std::optional<CarriedVersion> relayed_work_order_version(db::Connection& conn, const SyncEvent& received,
                                                         std::string_view work_order_uid) {
  auto stored = stored_work_order_version(conn, work_order_uid);
  if (!stored) {
    log::warn(kTarget, "[Sync] 中继：读工单 {} 的版本失败，这一程不带版本: {}", work_order_uid, stored.error());
    return std::nullopt;
  }
  // With nothing stored, the received key is not passed on either.
  if (!*stored) return std::nullopt;
  // The copy here is the received change: pass its key on as it came, what it was based on included.
  if (auto incoming = carried_version(received.data); incoming && incoming->version == (*stored)->version)
    return incoming;
  // The copy here differs from the received change, so its own version goes out without a base.
  return *stored;
}

std::int64_t change_origin(const SyncEvent& event) {
  // A key with origin 3 in an event sent by account 8 gives 3; without a readable key the answer
  // is 8.
  if (auto carried = carried_version(event.data)) return carried->version.origin;
  return event.sender_id;
}

}  // namespace corvalen::sync
