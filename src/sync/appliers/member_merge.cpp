/*
 * Works out which fields of a received client record replace the local ones. An edit list, taken
 * from the payload or rebuilt by plain_record_edit, goes into merge_member_edit when the client
 * has a local row, or into inserted_member_versions when it is new here. Either returns a
 * MemberMerge whose data the caller writes to the row. settle_member_merge must run after that
 * write: it stores the versions that later merges load and compare against, so they have to
 * describe values the row really has. Failures come back as an ApplyOutcome for the caller to
 * return.
 */
#include "sync/appliers/member_merge.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "models/member.hpp"
#include "sync/event_subscriber/processing.hpp"
#include "sync/custody.hpp"
#include "sync/member_payload.hpp"
#include "sync/peer_copies.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::appliers::member";

// The greatest incoming version of each named field, with the version it replaced on the sender.
struct IncomingField {
  RecordVersion version;
  // Equals the version when the sender restates a field it already held; empty when the edit names
  // no replaced version.
  std::optional<RecordVersion> base;
};

// Folds the groups into one entry per field, whatever order they arrive in. If one group names a
// field at clock 5 and another at clock 9, the entry is the one at 9, together with that group's
// base. seen_lamport is raised in place, so the caller's value must start at its floor, here 0.
std::map<std::string, IncomingField> newest_per_field(const SyncEvent& event, const EditVersions& edits,
                                                      std::int64_t& seen_lamport) {
  // The same bound as the event's own clock: an edit cannot carry the team's clocks further.
  const std::int64_t bound = event.lamport_clock + kLamportClockMaxLead;
  std::map<std::string, IncomingField> out;
  for (const EditGroup& group : edits) {
    if (group.version.lamport > bound) {
      log::warn(kTarget, "[Sync] 事件 {} 的字段版本时钟 {} 越界（事件 {}），这组字段不采用", event.event_id,
                group.version.lamport, event.lamport_clock);
      continue;
    }
    // Raised after the bound check, so a group that was left out cannot push this device's clock
    // forward. Groups that later lose the merge still count.
    seen_lamport = std::max(seen_lamport, group.version.lamport);
    for (const FieldEdit& edit : group.fields) {
      auto [it, fresh] = out.try_emplace(edit.field, IncomingField{group.version, edit.base});
      // The comparison is strict: on equal versions the first entry stays. Version and base are
      // replaced together, since a base means something just for the edit it came with.
      if (!fresh && it->second.version < group.version) it->second = IncomingField{group.version, edit.base};
    }
  }
  return out;
}

// Reads the row through the payload builder, so local values take the same form as incoming ones
// and can be compared directly. A missing row is a failure here, because the callers have already
// been given its id.
std::expected<MemberFields, ApplyOutcome> local_member_fields(db::Connection& tx, std::int64_t member_id) {
  auto failed = [](const std::string& why) {
    return std::unexpected(ApplyOutcome::failed(fmt::format("读取本机客户字段失败: {}", why)));
  };
  auto member = models::read_member_by_id(tx, member_id);
  if (!member) return failed(member.error());
  if (!*member) return failed("no row");
  return member_fields_of(build_member_payload(**member, models::SensitivePublishDecision::old_format()));
}

}  // namespace

std::expected<MemberMerge, ApplyOutcome> merge_member_edit(db::Connection& tx, const SyncEvent& event,
                                                           const EditVersions& edits, std::int64_t member_id,
                                                           const std::string& client_uid) {
  auto local = local_member_fields(tx, member_id);
  if (!local) return std::unexpected(local.error());
  auto stored = load_record_versions(tx, RecordKind::Member, client_uid);
  if (!stored) return std::unexpected(ApplyOutcome::failed(fmt::format("读取本机客户版本失败: {}", stored.error())));
  const MemberFields incoming = member_fields_of(event.data);

  MemberMerge out;
  // Fields whose incoming version is taken. Whatever is absent from this map falls back to the
  // local value below.
  std::map<std::string, RecordVersion> won;
  for (const auto& [field, in] : newest_per_field(event, edits, out.seen_lamport)) {
    auto it = stored->find(field);
    const std::optional<RecordVersion> mine =
        it == stored->end() ? std::nullopt : std::optional<RecordVersion>(it->second);
    // Without this, a repeated delivery would reach the conflict checks and count as a fresh win.
    if (mine && *mine == in.version) continue;  // this very edit is here already
    // A contact value the sender could not read travels without it: nothing to take or lose.
    if (auto contact = contact_key_of_field(field); contact && !offers_contact_value(event.data, incoming, *contact)) continue;
    // A record sent again restates the versions its sender holds; only edits lose or overwrite.
    const bool restated = in.base && *in.base == in.version;
    // Built before the outcome is known, while both values are at hand; a field with no stored
    // version gets a default one. It is kept only if one of the two branches below pushes it.
    RecordConflict conflict{RecordKind::Member, client_uid, field, member_id, event.event_id,
                            mine.value_or(RecordVersion{}), in.version, false,
                            member_conflict_value(*local, field), member_conflict_value(incoming, field)};
    // With 7 stored here and an incoming 5, the local value stays. A real edit leaves a conflict
    // row, while a restatement just sets restatement_behind, since no one's change was lost.
    if (mine && in.version < *mine) {
      conflict.local_wins = true;
      if (restated) out.restatement_behind = true;
      else out.conflicts.push_back(std::move(conflict));
      continue;
    }
    won.emplace(field, in.version);
    // The sender replaced an older version than the one held here: the local edit is overwritten
    // without its author having seen it.
    if (mine && (!in.base || *in.base < *mine)) out.conflicts.push_back(std::move(conflict));
  }

  // Start from the incoming payload (its owner claim, times, folder and attachments), then put back
  // the local value of every field that did not win.
  MemberFields merged = incoming;
  // Taken from the local row first, so entries the payload does not mention survive. The winners
  // are written over them at the end.
  merged.extra = local->extra;
  merged.prefs = local->prefs;
  for (const std::string& field : member_field_names(*local)) {
    if (!won.contains(field)) set_member_field(merged, field, member_field_value(*local, field));
  }
  // Covers fields that the payload has and the local row does not list; the loop above cannot
  // reach those, and they would otherwise enter without having won.
  for (const std::string& field : member_field_names(incoming)) {
    if (!won.contains(field)) set_member_field(merged, field, member_field_value(*local, field));
  }
  // Runs last, so nothing overwrites a winner. The record version ends as the greatest winning
  // version: winners at 5 and 8 give 8.
  for (const auto& [field, version] : won) {
    set_member_field(merged, field, member_field_value(incoming, field));
    if (auto contact = contact_key_of_field(field)) out.taken_contacts.emplace_back(*contact);
    out.winners.emplace_back(field, version);
    if (!out.record_version || *out.record_version < version) out.record_version = version;
  }
  auto whole = stored->find(std::string(kWholeRecord));
  // The record's own version and time move only forward. If the winners reach 8 but the whole
  // record is stored at 9, the fields are still taken, yet the version is dropped and the local
  // updated_at stays. The same happens when nothing won.
  if (!out.record_version || (whole != stored->end() && !(whole->second < *out.record_version))) {
    out.record_version.reset();
    merged.payload["updated_at"] = local->payload.value("updated_at", nlohmann::json(nullptr));
  }
  out.data = member_fields_payload(std::move(merged));
  return out;
}

std::expected<EditVersions, ApplyOutcome> plain_record_edit(db::Connection& tx, const SyncEvent& event,
                                                            std::int64_t member_id, const std::string& client_uid) {
  auto local = local_member_fields(tx, member_id);
  if (!local) return std::unexpected(local.error());
  auto stored = load_record_versions(tx, RecordKind::Member, client_uid);
  if (!stored) return std::unexpected(ApplyOutcome::failed(fmt::format("读取本机客户版本失败: {}", stored.error())));
  auto copy = load_peer_copy(tx, client_uid, event.sender_id);
  if (!copy) return std::unexpected(ApplyOutcome::failed(fmt::format("读取发送方上次的客户副本失败: {}", copy.error())));
  std::vector<std::string> previous;
  for (const auto& [field, digest] : *copy) previous.push_back(field);

  const MemberFields incoming = member_fields_of(event.data);
  // The record has no versions of its own, so all its changed fields share the event's version.
  EditGroup group{event_version(event), {}};
  for (const std::string& field : carried_member_fields(event.data, previous)) {
    const nlohmann::json value = member_field_value(incoming, field);
    if (value == member_field_value(*local, field)) continue;
    // Compares with what the sender sent last time, not just with the local value. If it sent A
    // before, this device now has B and A arrives again, the sender changed nothing and B stands;
    // if C arrives, that is an edit.
    if (auto last = copy->find(field); last != copy->end()) {
      if (field_digest(client_uid, field, value) == last->second) continue;  // the sender did not change it
    } else if (value.is_null()) {
      continue;  // never carried, still without a value
    }
    auto mine = stored->find(field);
    // A base is claimed only for a version the sender made itself. For a version made by anyone
    // else it stays empty, so merge_member_edit records a conflict if the incoming value wins over
    // it.
    std::optional<RecordVersion> base;
    if (mine != stored->end() && mine->second.origin == event.sender_id) base = mine->second;
    group.fields.push_back({field, std::move(base)});
  }
  EditVersions out;
  // An empty result therefore means that the record changes nothing.
  if (!group.fields.empty()) out.push_back(std::move(group));
  return out;
}

std::expected<EditVersions, ApplyOutcome> edits_made_in_custody(db::Connection& tx, const std::string& client_uid,
                                                                const EditVersions& edits, std::int64_t holder,
                                                                std::int64_t current_owner) {
  EditVersions out;
  for (const EditGroup& group : edits) {
    auto then = custody_holder_at(tx, client_uid, group.version);
    if (!then) {
      return std::unexpected(ApplyOutcome::failed(fmt::format("读取客户 {} 的转交记录失败: {}", client_uid, then.error())));
    }
    // No later custody change gives an empty holder, and current_owner stands in. Say the client
    // moved from 3 to 8 at clock 20 and holder is 3: a group at 15 is kept, one at 25 belongs to 8
    // and is dropped. A group is kept or dropped whole.
    if (then->value_or(current_owner) == holder) out.push_back(group);
  }
  return out;
}

MemberMerge inserted_member_versions(const SyncEvent& event, const EditVersions& edits) {
  MemberMerge out;
  for (const auto& [field, in] : newest_per_field(event, edits, out.seen_lamport)) {
    out.winners.emplace_back(field, in.version);
    if (!out.record_version || *out.record_version < in.version) out.record_version = in.version;
  }
  // The payload is passed on unchanged, and no conflicts or taken contacts are reported, as there
  // is no local value to weigh it against.
  out.data = event.data;
  return out;
}

std::expected<std::vector<KeptLocalField>, ApplyOutcome> edits_of_earlier_custody(db::Connection& tx,
                                                                                  const SyncEvent& event,
                                                                                  const EditVersions& edits,
                                                                                  std::int64_t member_id,
                                                                                  const std::string& client_uid,
                                                                                  std::int64_t me) {
  auto local = local_member_fields(tx, member_id);
  if (!local) return std::unexpected(local.error());
  auto stored = load_record_versions(tx, RecordKind::Member, client_uid);
  if (!stored) return std::unexpected(ApplyOutcome::failed(fmt::format("读取本机客户版本失败: {}", stored.error())));
  std::int64_t seen_lamport = 0;
  // The clock gathered here is discarded; inserted_member_versions collects it for the merge
  // itself.
  const auto incoming = newest_per_field(event, edits, seen_lamport);
  std::vector<KeptLocalField> out;
  for (const auto& [field, version] : *stored) {
    if (field == kWholeRecord || contact_key_of_field(field)) continue;
    // A field is a candidate when the record does not name it or names an older version. An equal
    // version is the same edit, already contained in the record.
    if (auto in = incoming.find(field); in != incoming.end() && !(in->second.version < version)) continue;
    // Only an edit made before a move away from this account, as the custody changes kept here
    // order them: one made after it was refused by the superior, and is not kept here either.
    auto then = custody_holder_at(tx, client_uid, version);
    if (!then) {
      return std::unexpected(ApplyOutcome::failed(fmt::format("读取客户 {} 的转交记录失败: {}", client_uid, then.error())));
    }
    // An empty holder also differs from me, so a version with no later custody change is skipped.
    if (*then != me) continue;
    out.push_back({field, member_field_value(*local, field), version});
  }
  return out;
}

// Changes the payload and the version list together, so that the version stored for a field
// matches the value written to the row.
void keep_local_fields(MemberMerge& merge, const std::vector<KeptLocalField>& kept) {
  if (kept.empty()) return;
  MemberFields fields = member_fields_of(merge.data);
  for (const KeptLocalField& k : kept) {
    set_member_field(fields, k.field, k.value);
    // Removes the record's entry first, leaving one version per field for settle_member_merge to
    // store.
    std::erase_if(merge.winners, [&](const auto& winner) { return winner.first == k.field; });
    merge.winners.emplace_back(k.field, k.version);
    if (!merge.record_version || *merge.record_version < k.version) merge.record_version = k.version;
  }
  merge.data = member_fields_payload(std::move(fields));
}

// Stops at the first version that cannot be stored, leaving the caller to fail the event, because
// a row without its versions would be ordered wrongly against later edits.
std::expected<void, ApplyOutcome> settle_member_merge(db::Connection& tx, const MemberMerge& merge,
                                                      const std::string& client_uid, std::int64_t member_id,
                                                      std::optional<std::int64_t> own_id) {
  auto store = [&](std::string_view field, const RecordVersion& version) -> std::expected<void, ApplyOutcome> {
    if (auto stored = store_record_version(tx, RecordKind::Member, client_uid, field, version); !stored) {
      return std::unexpected(ApplyOutcome::failed(fmt::format("写客户 {} 的字段版本失败: {}", client_uid, stored.error())));
    }
    return {};
  };
  for (const auto& [field, version] : merge.winners) {
    if (auto stored = store(field, version); !stored) return stored;
  }
  // When the merge left this empty, the stored whole-record version stands.
  if (merge.record_version) {
    if (auto stored = store(kWholeRecord, *merge.record_version); !stored) return stored;
  }
  // Copied because the merge is const and the row id is set here, to the row actually written.
  for (RecordConflict conflict : merge.conflicts) {
    conflict.member_id = member_id;
    if (auto written = log_record_conflict(tx, conflict); !written) {
      log::error(kTarget, "[Sync] 冲突账未记上（事件 {}，客户 {} 字段 {}）：{}", conflict.event_id, client_uid,
                 conflict.field, written.error());
    }
  }
  // Zero means that no group passed the clock bound, so there is nothing to catch up with.
  if (own_id && merge.seen_lamport > 0) {
    if (auto raised = observe_version(tx, *own_id, merge.seen_lamport); !raised) {
      return std::unexpected(ApplyOutcome::failed(fmt::format("推进本机时钟失败: {}", raised.error())));
    }
  }
  return {};
}

}  // namespace corvalen::sync
