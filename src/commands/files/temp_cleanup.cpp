#include "commands/files/temp_cleanup.hpp"

#include <chrono>

#include "commands/attachments/upload.hpp"
#include "commands/backup/backup.hpp"
#include "commands/backup/restore_file.hpp"
#include "commands/files/file_names.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen {

void temp_file_cleanup_task(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  (void)backup::clear_restore_leftovers(data_dir);
  backup::clear_export_leftovers(data_dir);
  // A logout sets an account's plain files aside under its process's temporary names and removes
  // them right after; a process killed in between leaves a whole plain copy of that database.
  if (auto n = platform::clear_stale_temporaries(platform::real_file_system(), data_dir / "pb_data")) {
    log::info("corvalen::commands::files", "[临时文件清理] 删除 {} 个登出时未删完的明文数据库文件", n);
  }
  if (auto n = platform::clear_stale_temporaries(platform::real_file_system(), data_dir / "attachments" / kIncomingFolder)) {
    log::info("corvalen::commands::files", "[临时文件清理] 删除 {} 个未完成上传的附件临时文件", n);
  }
  // A streamed upload's part is named as its process's temporary until the body is complete: one
  // of an ended process can never be finished, one of a running instance is still being written.
  if (auto n = platform::clear_stale_temporaries(platform::real_file_system(), data_dir / "uploads")) {
    log::info("corvalen::commands::files", "[临时文件清理] 删除 {} 个未完成上传的临时文件", n);
  }
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(86'400);
  std::error_code ec;
  fs::directory_iterator it(data_dir / "uploads", ec);
  if (ec) return;
  std::size_t removed = 0;
  // Stepping with an error code: a failure to read the next entry ends the listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::error_code e;
    // A symbolic link is left alone, whatever it points to.
    auto st = entry.symlink_status(e);
    if (e || !fs::is_regular_file(st)) continue;
    auto t = entry.last_write_time(e);
    if (e || t >= cutoff) continue;
    if (fs::remove(entry.path(), e)) ++removed;
  }
  if (removed > 0) log::info("corvalen::commands::files", "[临时文件清理] 删除 {} 个超过 24 小时的临时文件", removed);
}

namespace {

// The path a committed row names for the leftover `name` of an upload: its file when the name is
// the row's stored file name, else its thumbnail; none when no row names it.
db::DbValue<std::optional<std::string>> committed_path(db::Connection& conn, const std::string& name) {
  auto file = conn.query_text(
      "SELECT file_path FROM attachments WHERE file_path = 'attachments/' || entity_type || '/' || entity_id || '/' || ? "
      "LIMIT 1",
      name);
  if (!file || *file) return file;
  return conn.query_text("SELECT thumbnail_path FROM attachments WHERE thumbnail_path = ? LIMIT 1",
                         "attachments/thumbnails/" + name);
}

}  // namespace

void finish_interrupted_uploads(const db::PoolHandle& pool, const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  constexpr std::string_view kTarget = "corvalen::commands::files";
  auto leftovers = platform::stale_temporaries(platform::real_file_system(), incoming_folder(data_dir, pool->path()));
  if (leftovers.empty()) return;
  auto conn = pool->acquire();
  if (!conn) {
    log::warn(kTarget, "[临时文件清理] 未完成上传的附件留待下次登录处理: {}", conn.error());
    return;
  }
  std::size_t moved = 0;
  std::size_t removed = 0;
  for (const auto& leftover : leftovers) {
    auto committed = committed_path(**conn, leftover.name);
    if (!committed) {
      log::warn(kTarget, "[临时文件清理] 查询附件失败，留待下次登录: {}", committed.error());
      continue;
    }
    std::optional<fs::path> target;
    if (*committed) {
      if (auto inside = files::resolve_inside(data_dir, **committed)) target = std::move(*inside);
    }
    std::error_code ec;
    const bool in_place = target && fs::exists(*target, ec);
    if (ec) continue;  // cannot tell: left for the next login
    if (target && !in_place) {
      if (auto dir = platform::ensure_dir(target->parent_path()); !dir) {
        log::warn(kTarget, "[临时文件清理] 移动附件文件失败: {}", dir.error());
        continue;
      }
      fs::rename(leftover.path, *target, ec);
      if (ec) log::warn(kTarget, "[临时文件清理] 移动附件文件失败: {}", ec.message());
      else ++moved;
      continue;
    }
    // No row names it, or its place already holds a file.
    if (fs::remove(leftover.path, ec)) ++removed;
  }
  if (moved > 0) log::info(kTarget, "[临时文件清理] 放回 {} 个已提交但未移到位的附件文件", moved);
  if (removed > 0) log::info(kTarget, "[临时文件清理] 删除 {} 个未完成上传的附件临时文件", removed);
}

bool attachment_file_exists(const std::optional<std::filesystem::path>& base, std::string_view stored) {
  std::string_view path = text::trim(stored);
  if (path.empty()) return false;
  auto inside = files::resolve_inside(base.value_or(std::filesystem::path()), path);
  if (!inside) return false;
  if (!base) return true;
  std::error_code ec;
  return std::filesystem::exists(*inside, ec);
}

}  // namespace corvalen
