// What this device last had from each sender of a client's record (`sync_peer_member_copies`,
// docs/formats.md): one digest per field the sender carried, so that a record sent without field
// versions is read as an edit of only the fields its sender changed since. Field names are those
// of src/sync/member_versions. The digest of a contact value is keyed by a key of this device
// (derived from its master key), so that the table holds nothing a stolen database could be
// searched for; while that key is not at hand contact values get no digest (and count as never
// carried). Functions take the caller's connection (the applier's transaction). Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "sync/member_versions.hpp"

namespace corvalen::sync {

// Field name -> lower-case hex digest (16 bytes).
using FieldDigests = std::map<std::string, std::string>;

// The fields a member payload carries: a column field when its key is present (null included), a
// field of the extended profile or the preferences for each key of its text when that text is
// present, a contact value only when its text is offered (present and not listed as unavailable
// to the sender). `also_absent` names further fields of the two texts to count as carried without
// a value (a key the sender's text no longer has).
std::vector<std::string> carried_member_fields(const nlohmann::json& data, const std::vector<std::string>& also_absent = {});

// The digest of one field's value for the client (null for an absent value); none for a contact
// value while the device key is not at hand.
std::optional<std::string> field_digest(std::string_view client_uid, std::string_view field, const nlohmann::json& value);

// The copy kept of `sender`'s last record of the client; empty when none is kept. Fails with
// SQLite's text.
db::DbValue<FieldDigests> load_peer_copy(db::Connection& conn, std::string_view client_uid, std::int64_t sender);

// Replaces the digests of the fields `data` carries in the sender's copy (others are kept).
// Fails with SQLite's text.
db::DbResult remember_peer_copy(db::Connection& conn, std::string_view client_uid, std::int64_t sender,
                                const nlohmann::json& data);

// Drops every sender's copy of the client (when the client's versions are dropped).
db::DbResult forget_peer_copies(db::Connection& conn, std::string_view client_uid);

}  // namespace corvalen::sync
