#include "commands/files/temp_cleanup.hpp"

#include <chrono>

#include "utils/log.hpp"

namespace corvalen {

void temp_file_cleanup_task(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(86'400);
  std::error_code ec;
  fs::directory_iterator it(data_dir / "uploads", ec);
  if (ec) return;
  std::size_t removed = 0;
  for (const auto& entry : it) {
    std::error_code e;
    if (!entry.is_regular_file(e)) continue;
    auto t = entry.last_write_time(e);
    if (e || t >= cutoff) continue;
    if (fs::remove(entry.path(), e)) ++removed;
  }
  if (removed > 0) log::info("corvalen::commands::files", "[临时文件清理] 删除 {} 个超过 24 小时的临时文件", removed);
}

bool attachment_file_exists(const std::optional<std::filesystem::path>& base, std::string_view stored) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto b = stored.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return false;
  auto e = stored.find_last_not_of(kSpace);
  std::filesystem::path p(std::string(stored.substr(b, e - b + 1)));
  std::error_code ec;
  if (p.is_absolute()) return std::filesystem::exists(p, ec);
  if (!base) return true;
  return std::filesystem::exists(*base / p, ec);
}

}  // namespace corvalen
