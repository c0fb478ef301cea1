// The largest number of entries each list argument of a command takes (Args::required_list and its
// kin refuse a longer list before anything runs). Each bound is what the list's use allows with
// room to spare, so that no call can tie up a worker, the database or the model for long.
#pragma once

#include <cstddef>

namespace corvalen::list_bounds {

// Candidates of one initiator: the phase-one search offers at most 100 (ai_deep_match,
// spawn_background_ai_match, batch_ai_scoring, generate_match_work_orders, save_match_history,
// find_work_orders_for_pairs).
inline constexpr std::size_t kMatchCandidates = 100;
// Records of one spreadsheet import (bulk_add_members), inserted in one transaction.
inline constexpr std::size_t kBulkMemberRows = 20000;
// Clients moved in one transfer, and retried after one (batch_transfer_clients, retry_client_delivery).
inline constexpr std::size_t kTransferClients = 10000;
// Members of one page of the member list, which holds at most 500 (list_member_folders_batch).
inline constexpr std::size_t kListedMembers = 500;
// Notes or files of one client marked as read by the model in one call (mark_*_parsed_batch).
inline constexpr std::size_t kParsedMarks = 10000;
// Error-log entries marked as sent in one call (mark_error_logs_synced; the page sends 50 at a time).
inline constexpr std::size_t kErrorLogIds = 1000;
// Images or materials sent to the model in one request (each up to 20 MiB; the page sends 4).
inline constexpr std::size_t kAiImages = 20;
// Columns of a spreadsheet whose headers the model maps, and sample rows sent with them.
inline constexpr std::size_t kSheetColumns = 1000;
inline constexpr std::size_t kSheetSampleRows = 20;
// Matchmaker rows made sure of in one call (ensure_matchmaker_rows: one agency's team).
inline constexpr std::size_t kTeamRows = 1000;

}  // namespace corvalen::list_bounds
