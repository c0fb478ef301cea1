// What applying one received sync event came to, and the fixed rule table of the nine event
// types (which ownership rule guards a type, what form its payload has, whether it carries a
// member record). Plain values; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvalen::sync {

// The result of the applier frame and of every type applier.
struct ApplyOutcome {
  enum class Kind {
    Failed,       // rolled back, not acknowledged: pulled and tried again later
    Rejected,     // rolled back, acknowledged: never retried
    AwaitingKey,  // rolled back, neither acknowledged nor counted as failed
    // Rolled back and kept on this device until the client's row changes holder: its row names
    // another holder than the one the event speaks for (a superior's word from before a move)
    AwaitingCustody,
    Applied,  // committed
  };
  Kind kind = Kind::Applied;
  std::string message;       // the reason of every kind but Applied; empty for Applied
  bool quarantined = false;  // Applied: stored, but must not be passed on to other devices
  std::string client_uid;    // AwaitingCustody: the client whose row the event waits for

  static ApplyOutcome failed(std::string m) { return {Kind::Failed, std::move(m), false, {}}; }
  static ApplyOutcome rejected(std::string m) { return {Kind::Rejected, std::move(m), false, {}}; }
  static ApplyOutcome awaiting_key(std::string m) { return {Kind::AwaitingKey, std::move(m), false, {}}; }
  static ApplyOutcome awaiting_custody(std::string m, std::string client_uid) {
    return {Kind::AwaitingCustody, std::move(m), false, std::move(client_uid)};
  }
  static ApplyOutcome applied(bool quarantined = false) { return {Kind::Applied, {}, quarantined, {}}; }

  bool is_applied() const { return kind == Kind::Applied; }
  bool operator==(const ApplyOutcome&) const = default;
};

// "Failed", "Rejected", "AwaitingKey", "AwaitingCustody" or "Applied" (log lines and test messages).
std::string_view apply_outcome_kind_name(ApplyOutcome::Kind kind);

// Which ownership rule guards an event type.
enum class EventScope {
  Client,     // a client-scoped record; the payload's owner claim proves its owner
  Custody,    // a custody change of a client
  WorkOrder,  // a work-order family event, anchored by work_order_uid
  Key,        // a key announcement
  Peer,       // a request of a parent or a direct subordinate, about no record
};

// What the payload of an event type holds.
enum class PayloadForm {
  Record,
  WholeWorkOrder,  // the whole work order; its two clients are named in the payload
  ProgressRecord,  // one progress record; its clients are found through the local work order
  KeyAnnouncement,
  Request,  // a colleague's request ("backfill_requested")
};

struct SyncEventTypeInfo {
  std::string_view name;
  EventScope scope;
  PayloadForm payload_form;
  bool member_record;  // the event carries a member record (created, updated or deleted)
};

// The table entry of an exact event-type text, or none for any other text.
std::optional<SyncEventTypeInfo> lookup_sync_event_type(std::string_view event_type);

}  // namespace corvalen::sync
