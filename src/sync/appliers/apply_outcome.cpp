/*
 * Answers exact-text lookups in a constant table of event types and names outcome kinds. The
 * applier frame takes a type's scope from here to choose its claim key, but dispatch_sync_event
 * compares type texts itself, so a new type needs an entry in both.
 */
#include "sync/appliers/apply_outcome.hpp"

#include <array>

namespace corvalen::sync {

namespace {

// The size is explicit: a tenth row fails to compile until it is raised, while a size too large
// leaves an empty-named entry that matches an empty type text.
constexpr std::array<SyncEventTypeInfo, 9> kEventTypes = {{
    {"member_created", EventScope::Client, PayloadForm::Record, true},
    {"member_updated", EventScope::Client, PayloadForm::Record, true},
    {"member_deleted", EventScope::Client, PayloadForm::Record, true},
    {"key_rotation", EventScope::Key, PayloadForm::KeyAnnouncement, false},
    {"activity_log_created", EventScope::Client, PayloadForm::Record, false},
    {"member_transferred", EventScope::Custody, PayloadForm::Record, false},
    {"work_order_upsert", EventScope::WorkOrder, PayloadForm::WholeWorkOrder, false},
    {"work_order_progress_appended", EventScope::WorkOrder, PayloadForm::ProgressRecord, false},
    {"backfill_requested", EventScope::Peer, PayloadForm::Request, false},
}};

}  // namespace

std::string_view apply_outcome_kind_name(ApplyOutcome::Kind kind) {
  switch (kind) {
    case ApplyOutcome::Kind::Failed: return "Failed";
    case ApplyOutcome::Kind::Rejected: return "Rejected";
    case ApplyOutcome::Kind::AwaitingKey: return "AwaitingKey";
    case ApplyOutcome::Kind::AwaitingCustody: return "AwaitingCustody";
    case ApplyOutcome::Kind::Applied: return "Applied";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return "Applied";
}

std::optional<SyncEventTypeInfo> lookup_sync_event_type(std::string_view event_type) {
  for (const auto& info : kEventTypes) {
    if (info.name == event_type) return info;
  }
  // claim_key reads this as not work-order and falls back to client_uid.
  return std::nullopt;
}

}  // namespace corvalen::sync
