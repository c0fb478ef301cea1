// The outgoing event of a member write, made inside the write's transaction: the route of the
// member (towards the one other account that must hold it), the contact values judged for
// publishing, and then either the event's queue row ("member_created" with the versions of what
// the write changed, or "member_deleted" for a client just set to 已删除) or, when the keys are not
// ready, the member's pending mark for the republish. Both commit with the change they carry;
// what follows the commit (the delivery, the republish, the audit of an event that could not be
// queued) is started by finish_member_event and never fails the write. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "domain/owner_chain.hpp"
#include "models/member.hpp"
#include "sync/member_versions.hpp"
#include "sync/sync_hooks/member_created.hpp"

namespace corvalen {

// The route of a member write by the logged-in account: member_owner_in_subtree from the current
// account (none when it cannot be read) and `given_owner`, read on the write's own connection.
MemberSyncRoute member_write_route(db::Connection& conn, std::int64_t member_id, std::int64_t given_owner);

// The stored record on the writer's connection (DATABASE_ERROR; none for no such row).
AppResult<std::optional<models::Member>> read_member_for_write(db::Connection& conn, std::int64_t member_id);

// The fields of the member payload that differ between `before` and `after` (every field of a new
// client when there is no `before`).
std::vector<std::string> changed_member_fields_of(const std::optional<models::Member>& before,
                                                  const models::Member& after);

// Records the versions of `fields` of the client `after` (as the write's transaction holds it) under
// the logged-in account, or `fallback_account` when that cannot be read; nothing for a row without a
// client uid or for no fields.
AppResult<sync::EditVersions> record_member_fields(db::Connection& conn, const models::Member& after,
                                                   const std::vector<std::string>& fields,
                                                   std::int64_t fallback_account);

// Records the versions of the fields that differ between `before` and `after` (one client as the
// write's transaction read it before and after its change) under the logged-in account, or
// `fallback_account` when that cannot be read; nothing for a row without a client uid.
AppResult<sync::EditVersions> record_changed_member_fields(db::Connection& conn, const models::Member& before,
                                                           const models::Member& after, std::int64_t fallback_account);

// What a write left to do after its commit.
struct StagedMemberEvent {
  std::optional<sync::QueuedMemberEvent> queued;  // the row to deliver
  bool deferred = false;                          // the pending mark was written instead
  std::string event_type;
  std::int64_t sender = 0;
  std::int64_t receiver = 0;
  std::optional<std::string> unqueued;  // why nothing could be queued (the write still stands)
};

// Stages the event of `member` as the write's transaction holds it, on `conn`, along `route`
// (nothing for Skip). A write that set the status to 已删除 and changed nothing else goes as
// "member_deleted"; any other write, of a deleted client too, as its record. A route that could
// not be read, or a queue row that cannot be written for a reason that may pass, leaves the pending
// mark ("local_storage"), so that the republish of the next polling round sends the client. Fails
// only when the pending mark cannot be written.
AppResult<StagedMemberEvent> stage_member_event(db::Connection& conn, const MemberSyncRoute& route,
                                                models::Member member, const sync::EditVersions& edits);

// After the commit: the kick of the member drain that delivers the queued row
// (kick_member_delivery), or for a deferred one the republish when `start_republish`, or the
// audit of an event not queued.
void finish_member_event(const db::PoolHandle& pool, StagedMemberEvent staged, bool start_republish);

}  // namespace corvalen
