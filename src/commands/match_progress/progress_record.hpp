// What every command that adds a progress record to a work order shares: the sending account of
// the record's sync events (`resolve_sync_identity`), the one transaction that numbers and writes
// the record, queues its sync rows and stamps the work order (`commit_progress_record`), and the
// store of the record's images after that commit (`save_progress_images`, `store_progress_images`).
// Failures are AppError values. Thread-safe: each call uses pooled connections of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_pool/db_pool.hpp"
#include "error.hpp"
#include "sync/work_order_delivery.hpp"

namespace corvalen {

// The entity type of the attachments of a progress record, and their folder under "attachments".
inline constexpr std::string_view kProgressAttachmentEntity = "work_order_progress";

// The logged-in account id, or none (logged as a warning) when it cannot be found: the record then
// stays on this device. Never fails.
std::optional<std::int64_t> resolve_sync_identity();

// In one write transaction: the record appended by `append_progress_and_sync` on behalf of
// `resolve_sync_identity`, then the work order's `updated_at` set to the record time and, when
// `new_score` is given, its `ai_match_score`; then the commit. Returns the new record's id.
// Failures, each leaving the database as it was: DATABASE_ERROR with the database's text (begin,
// update, commit), UNKNOWN_ERROR with the append's text.
AppResult<std::int64_t> commit_progress_record(const db::PoolHandle& pool, std::int64_t work_order_id,
                                               const sync::NewProgressRecord& record,
                                               std::optional<double> new_score = std::nullopt);

// Copies each readable picture of `source_paths` (files::read_chosen_picture) into
// attachments/work_order_progress/{record_id}/ of the data folder as
// "{utc millis}-{position}-{8 hex}.{extension in lower case, else jpg}" and adds its attachments row.
// A source that cannot be read or is no picture, a failed copy or insert is logged and costs that file only
// (a copy whose row failed is removed). Returns the stored relative paths in list order; fails with
// UNKNOWN_ERROR only when the data folder or the record's folder cannot be had. Sources are only
// read. Runs outside any transaction, after the record's commit.
AppResult<std::vector<std::string>> save_progress_images(const db::PoolHandle& pool, std::int64_t record_id,
                                                         const std::vector<std::string>& source_paths);

// save_progress_images when the list is not empty; its failure only logged as
// "{tag} 附件上传失败 (record_id={}): {}".
void store_progress_images(const db::PoolHandle& pool, std::int64_t record_id,
                           const std::vector<std::string>& source_paths, std::string_view tag);

}  // namespace corvalen
