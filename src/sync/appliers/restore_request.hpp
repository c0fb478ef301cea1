// A colleague that restored a backup asks this device for what it holds of hers: the
// "backfill_requested" event, sent by the restored device to its parent and to each direct
// subordinate ({"restore_generation": N}). Its applier only notes what is owed, inside the
// applier's transaction (a settings row per requester, docs/formats.md): the answer is a run of
// publications that must not hold the applier's connection, so the polling round and the manual
// sync send it (sync/commands/restore_backfill). The same event type closes an answer: sent last
// by the colleague that answered ({"restore_answered": N}), it tells the restored device that
// everything that colleague owed it is on its way, and removes the device's note that it awaits
// that colleague. Thread-safe; no state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "sync/appliers/apply_outcome.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

inline constexpr std::string_view kBackfillRequestedEvent = "backfill_requested";
inline constexpr std::string_view kRestoreGenerationKey = "restore_generation";
inline constexpr std::string_view kRestoreAnsweredKey = "restore_answered";

// "sync_restore_answer_owed:{requester}" holds the newest restore generation of that requester
// that this device has not answered in full yet.
inline constexpr std::string_view kRestoreAnswerOwedPrefix = "sync_restore_answer_owed:";
std::string restore_answer_owed_key(std::int64_t requester);

// "sync_restore_awaiting:{colleague}" holds the generation of this device's restore whose answer
// that colleague has not closed yet.
inline constexpr std::string_view kRestoreAwaitingPrefix = "sync_restore_awaiting:";
std::string restore_awaiting_key(std::int64_t colleague);

// The request's id: one per restore and receiver, so that the relay takes each restore's anew.
std::string backfill_request_event_id(std::int64_t restore_generation, std::int64_t receiver);
// The id of an answer's close: one per restore, answering colleague and receiver.
std::string backfill_answered_event_id(std::int64_t restore_generation, std::int64_t sender, std::int64_t receiver);

// Notes the request of `event.sender_id` (the pre-apply gate has seen that it is this account's
// parent or direct subordinate); a payload without a positive integer generation is rejected.
// An older generation than the one noted leaves the note as it is. A close removes the note that
// this device awaits the sender's answer to that generation (or an older one).
ApplyOutcome apply_backfill_request(db::Connection& tx, const SyncEvent& event);

}  // namespace corvalen::sync
