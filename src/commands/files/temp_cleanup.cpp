#include "commands/files/temp_cleanup.hpp"

#include <chrono>

#include "commands/attachments/upload.hpp"
#include "commands/backup/backup.hpp"
#include "commands/backup/restore_file.hpp"
#include "commands/files/file_names.hpp"
#include "platform/file_system.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen {

void temp_file_cleanup_task(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  (void)backup::clear_restore_leftovers(data_dir);
  backup::clear_export_leftovers(data_dir);
  if (auto n = platform::clear_stale_temporaries(platform::real_file_system(), data_dir / "attachments" / kIncomingFolder)) {
    log::info("corvalen::commands::files", "[临时文件清理] 删除 {} 个未完成上传的附件临时文件", n);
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
