// The version a work-order event carries, and where a work order's version comes from on this
// device. A "work_order_upsert" or "work_order_progress_appended" payload may carry the key
// "record_version": {"lamport","time","origin"} of the change (the version order of
// sync/record_versions) and "based_on", the work order's version the change was made over (null
// when the maker knew none). A relayed event keeps its origin's key, so that every device orders a
// change by the change and not by the relay step that passed it on. A payload without the key is
// ordered as before. Functions take the caller's connection (the fan-out's or the applier's
// transaction); no state of their own; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "sync/record_versions.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

inline constexpr std::string_view kRecordVersionKey = "record_version";

struct CarriedVersion {
  RecordVersion version;
  std::optional<RecordVersion> based_on{};  // none: the maker held no version of the work order

  bool operator==(const CarriedVersion&) const = default;
};

// The key's value: {"based_on", "lamport", "origin", "time"} ("based_on" null when none).
nlohmann::json carried_version_json(const CarriedVersion& carried);

// The key of a payload; none when it is absent or its version unreadable (an unreadable "based_on"
// reads as none).
std::optional<CarriedVersion> carried_version(const nlohmann::json& data);

// The version of a change this device makes now to work order `work_order_uid` as `account_id`:
// the next local version (the account's clock, which also stamps the legs, raised past everything
// seen), stored as the work order's version, based on the one stored before.
// Fails with SQLite's text.
db::DbValue<CarriedVersion> stamp_local_work_order_change(db::Connection& conn, std::string_view work_order_uid,
                                                          std::int64_t account_id);

// What a snapshot sent without a change (a top-up, a relay of this device's own copy) carries: the
// stored version, based on nothing known; none when no version is stored. Fails with SQLite's text.
db::DbValue<std::optional<CarriedVersion>> stored_work_order_version(db::Connection& conn,
                                                                    std::string_view work_order_uid);

// The key a relayed upsert carries for the copy this device now holds: the received key itself when
// that copy is the received change, else the stored version (based on nothing known); none when no
// version is stored or it cannot be read.
std::optional<CarriedVersion> relayed_work_order_version(db::Connection& conn, const SyncEvent& received,
                                                         std::string_view work_order_uid);

// The account whose change a received work-order event carries: the origin of its key, else its
// sender.
std::int64_t change_origin(const SyncEvent& event);

}  // namespace corvalen::sync
