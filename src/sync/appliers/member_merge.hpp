// The field-by-field merge of a received member record whose payload names the fields its edit
// changed ("edit_versions"): each named field is compared with the version this device holds for
// it by the one order of src/sync/record_versions; a field whose incoming version is greater is
// taken, one whose version is smaller keeps the local value, and every other field keeps the local
// value. A loss and a win over a concurrent local version each become a conflict row. Runs inside
// the member applier's transaction; thread-safe on distinct connections.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "sync/appliers/apply_outcome.hpp"
#include "sync/conflict_resolver.hpp"
#include "sync/member_versions.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

// What the merge decided for one received edit.
struct MemberMerge {
  // The payload to write: the incoming one with every field that did not win set to the local
  // value (and the local `updated_at` unless the edit is the newest the record has seen).
  nlohmann::json data;
  // The contact keys ("phone", ...) whose incoming value won.
  std::vector<std::string> taken_contacts;
  // The versions to store once the row is written: every field that won, and the record's.
  std::vector<std::pair<std::string, RecordVersion>> winners;
  std::optional<RecordVersion> record_version;
  // Fields that lost, and fields that won over a local version the sender had not seen.
  std::vector<RecordConflict> conflicts;
  // The greatest clock the edit carried, for this device's Lamport clock.
  std::int64_t seen_lamport = 0;
  // A record sent again restated a field older than the version held here: its sender lacks a
  // newer value (it restored a backup, or missed an edit), and this device answers with its record.
  bool restatement_behind = false;

  bool changed() const { return !winners.empty(); }
};

// The merge against the local row `member_id` of `client_uid`. Edits whose clock runs further
// ahead of the event's than an event may run ahead of this device are left out. Fails (Failed)
// when the local row or its versions cannot be read.
std::expected<MemberMerge, ApplyOutcome> merge_member_edit(db::Connection& tx, const SyncEvent& event,
                                                           const EditVersions& edits, std::int64_t member_id,
                                                           const std::string& client_uid);

// The edit that a record without field versions stands for against the local row `member_id`: one
// group at the event's version (event_version) of every field the record carries whose value
// differs from the local value and from what its sender last sent (src/sync/peer_copies; a field
// the sender never carried counts as unchanged while it has no value). A field's base is its local
// version when the sender made that version, none otherwise. Fails (Failed) when the local row,
// its versions or the sender's copy cannot be read.
std::expected<EditVersions, ApplyOutcome> plain_record_edit(db::Connection& tx, const SyncEvent& event,
                                                            std::int64_t member_id, const std::string& client_uid);

// The groups of `edits` made while `holder` held the client, by the custody changes kept here
// (src/sync/custody): the holder at a group's version is the previous holder of the earliest change
// ordered after it, or `current_owner` when none is. Fails (Failed) when the changes cannot be read.
std::expected<EditVersions, ApplyOutcome> edits_made_in_custody(db::Connection& tx, const std::string& client_uid,
                                                                const EditVersions& edits, std::int64_t holder,
                                                                std::int64_t current_owner);

// The versions of a received edit for a client that this device did not hold yet: every named
// field with its greatest version, and the record's; nothing is compared.
MemberMerge inserted_member_versions(const SyncEvent& event, const EditVersions& edits);

// The fields of the local row `member_id` that this account (`me`) changed while it held the
// client before, at versions newer than the ones `edits` (a superior's record moving the client
// back here) carries for them: the edit was still on its way to the superior when she made the
// record, and reaches her as made in custody. Each with its local value and version; contact
// values are left to the record. Fails (Failed) when the row, its versions or the custody changes
// cannot be read.
struct KeptLocalField {
  std::string field;
  nlohmann::json value;
  RecordVersion version;
};
std::expected<std::vector<KeptLocalField>, ApplyOutcome> edits_of_earlier_custody(db::Connection& tx,
                                                                                  const SyncEvent& event,
                                                                                  const EditVersions& edits,
                                                                                  std::int64_t member_id,
                                                                                  const std::string& client_uid,
                                                                                  std::int64_t me);
// Puts those fields back into a merge made by inserted_member_versions, with their versions.
void keep_local_fields(MemberMerge& merge, const std::vector<KeptLocalField>& kept);

// After the row is written: stores the winning versions, writes the conflict rows (for the local
// row `member_id`; a row that cannot be written is logged and skipped) and raises the clock of
// `own_id` past the edit (none: not known here). Fails (Failed) when a version cannot be stored.
std::expected<void, ApplyOutcome> settle_member_merge(db::Connection& tx, const MemberMerge& merge,
                                                      const std::string& client_uid, std::int64_t member_id,
                                                      std::optional<std::int64_t> own_id);

}  // namespace corvalen::sync
