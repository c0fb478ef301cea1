/*
 * Writes a progress record with its sync rows in one transaction, then stores the pictures that
 * belong to it. commit_progress_record has to come first, since the id it returns names the
 * attachment folder and links the attachments rows. Pictures are handled one by one, each with its
 * own connection for the insert, so a failed one is logged and the loop goes on.
 * store_progress_images suits callers that ignore picture failures: it turns even a folder that
 * cannot be made into a log line.
 */
#include "commands/match_progress/progress_record.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "commands/ai/images.hpp"
#include "commands/files/file_names.hpp"
#include "commands/files/pictures.hpp"
#include "db_pool/write_transaction.hpp"
#include "domain/identity.hpp"
#include "platform/chosen_file.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "sync/sync_hooks/drain_kick.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "corvalen::commands::match_progress";
constexpr std::string_view kImageTarget = "corvalen::commands::match_progress::analysis";
constexpr std::string_view kDefaultExtension = "jpg";

std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The extension of the copy: the source's in lower case, or "jpg" when it has none or it is not
// UTF-8.
std::string copy_extension(std::string_view source) {
  // Lossy decoding changes text that is not valid UTF-8, so an unequal result marks an extension
  // that falls back to the default. A source named IMG.PNG gives "png".
  auto ext = files::extension_of(source);
  if (!ext || text::lossy_utf8(*ext) != *ext) return std::string(kDefaultExtension);
  return text::to_lower(*ext);
}

// The name kept in the attachments row, not the name on disk. Positions count from 0, so a first
// source without a final component becomes "file_0".
std::string stored_name(std::string_view source, std::size_t position) {
  auto name = files::final_component(source);
  return name ? text::lossy_utf8(*name) : fmt::format("file_{}", position);
}

}  // namespace

std::optional<std::int64_t> resolve_sync_identity() {
  auto id = current_matcher_db_id();
  if (id) return *id;
  log::warn(kTarget, "[Sync] 解析本机身份失败，这一条只写本地、不同步: {}", id.error().to_string());
  return std::nullopt;
}

AppResult<std::int64_t> commit_progress_record(const db::PoolHandle& pool, std::int64_t work_order_id,
                                               const sync::NewProgressRecord& record,
                                               std::optional<double> new_score) {
  auto tx = db::WriteTransaction::begin(pool);
  if (!tx) return fail(AppError::database(tx.error()));
  db::Connection& conn = tx->connection();
  // With no identity the append still runs and the record stays local, while the snapshot step
  // below is skipped.
  const auto sender = resolve_sync_identity();
  auto appended = sync::append_progress_and_sync(sender, conn, record, work_order_id);
  if (!appended) return fail(AppError::unknown(appended.error()));
  // Never back: a later change another device made may already stand here (receivers keep the later).
  auto updated =
      new_score ? conn.execute("UPDATE match_work_orders SET ai_match_score = ?, updated_at = MAX(updated_at, ?) WHERE id = ?",
                               *new_score, record.record_time, work_order_id)
                : conn.execute("UPDATE match_work_orders SET updated_at = MAX(updated_at, ?) WHERE id = ?",
                               record.record_time, work_order_id);
  // A return before the commit leaves the transaction uncommitted, so the appended record is
  // dropped together with the failed update.
  if (!updated) return fail(AppError::database(updated.error()));
  // A new score is a field of the work order itself: its snapshot goes out with the record.
  if (new_score && sender) (void)sync::sync_work_order_by_id(conn, work_order_id, *sender);
  if (auto c = tx->commit(); !c) return fail(AppError::database(c.error()));
  // Only after the commit: other connections cannot see the queued rows earlier, so a drain
  // started sooner could miss them.
  sync::kick_outbound_drain();
  return appended->id;
}

AppResult<std::vector<std::string>> save_progress_images(const db::PoolHandle& pool, std::int64_t record_id,
                                                         const std::vector<std::string>& source_paths) {
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return fail(AppError::unknown(data_dir.error()));
  const std::string folder_name = std::to_string(record_id);
  const fs::path folder = *data_dir / "attachments" / kProgressAttachmentEntity / folder_name;
  if (auto made = platform::ensure_dir(folder); !made) return fail(AppError::unknown(made.error()));

  std::vector<std::string> stored;
  for (std::size_t i = 0; i < source_paths.size(); ++i) {
    const std::string& source = source_paths[i];
    // What is stored is the bytes that were checked, so a file swapped meanwhile cannot slip in.
    auto picture = files::read_chosen_picture(source, kMaxImageFileBytes);
    if (!picture) {
      if (const auto* not_picture = std::get_if<image::Error>(&picture.error()))
        log::warn(kImageTarget, "复制文件失败 {}: {}", source, files::not_a_picture_text(source, *not_picture));
      else
        log::warn(kImageTarget, "复制文件失败 {}: {}", source,
                  std::get<platform::ChosenFileError>(picture.error()).cause(kMaxImageFileBytes));
      continue;
    }
    const std::string extension = copy_extension(source);
    // A png at position 2 is named like 1700000000000-2-1a2b3c4d.png. The position separates
    // copies made in the same millisecond of one call, the random part those of overlapping calls.
    const std::string copy_name =
        fmt::format("{}-{}-{}.{}", unix_millis(), i, crypto::uuid_v4().substr(0, 8), extension);
    const fs::path destination = folder / copy_name;
    if (auto ec = platform::replace_file(platform::real_file_system(), destination, picture->bytes)) {
      log::warn(kImageTarget, "复制文件失败 {}: {}", source, ec.message());
      continue;
    }
    // Relative to the data folder and joined with forward slashes, so the row does not depend on
    // where that folder lies.
    const std::string relative = fmt::format("attachments/{}/{}/{}", kProgressAttachmentEntity, folder_name, copy_name);
    const auto file_size = static_cast<std::int64_t>(picture->bytes.size());
    // Starts as an error that both branches replace, so a connection that cannot be had and a
    // failed insert share the clean-up below.
    db::DbResult inserted = std::unexpected(std::string());
    if (auto conn = pool->acquire(); !conn) {
      inserted = std::unexpected(conn.error());
    } else {
      inserted = (*conn)->execute(
          "INSERT INTO attachments\n               (entity_type, entity_id, file_name, file_path, file_type, file_size)\n"
          "               VALUES (?, ?, ?, ?, ?, ?)",
          kProgressAttachmentEntity, record_id, stored_name(source, i), relative, extension, file_size);
    }
    if (!inserted) {
      log::warn(kImageTarget, "插入附件记录失败: {}", inserted.error());
      // The error_code form reports a failed removal without throwing, so the loop goes on to the
      // next picture.
      std::error_code ec;
      fs::remove(destination, ec);
      continue;
    }
    stored.push_back(relative);
  }
  // May be shorter than source_paths, or empty, and still counts as success.
  return stored;
}

void store_progress_images(const db::PoolHandle& pool, std::int64_t record_id,
                           const std::vector<std::string>& source_paths, std::string_view tag) {
  // Returning here also avoids making an empty folder for a record without pictures.
  if (source_paths.empty()) return;
  auto saved = save_progress_images(pool, record_id, source_paths);
  if (!saved) log::warn(kImageTarget, "{} 附件上传失败 (record_id={}): {}", tag, record_id, saved.error().to_string());
}

}  // namespace corvalen
