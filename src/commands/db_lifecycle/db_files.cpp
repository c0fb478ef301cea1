/*
 * Works out where the database files lie and empties their folder on an administrator's request.
 * Both commands start from the same folder lookup. The reset first closes the open pool, then
 * lists the folder and deletes what it listed, so no connection of that pool still holds a file.
 */
#include "commands/db_lifecycle/db_files.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "commands/catalogue.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "platform/paths.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kTarget = "corvalen::commands::db_lifecycle";

AppResult<std::filesystem::path> pb_data_dir() {
  auto dir = platform::app_data_dir();
  if (!dir) return fail(AppError::unknown(dir.error()));
  return *dir / "pb_data";
}

}  // namespace

// An id of 42 gives "matchmaker_42.db" in the folder. The id is not checked, so 0 or a negative
// number gives a name too.
AppResult<std::filesystem::path> db_path(std::optional<std::int64_t> matchmaker_id) {
  auto dir = pb_data_dir();
  if (!dir) return dir;
  if (!matchmaker_id) return *dir;
  return *dir / fmt::format("matchmaker_{}.db", *matchmaker_id);
}

AppResult<void> reset_database_files(SharedPool& shared) {
  // The pool is taken out and closed before the folder is even looked up, so it is gone also when
  // a later step fails.
  if (auto pool = shared.take()) pool->close_and_wait();

  auto dir = pb_data_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec);
  // A folder that does not exist leaves nothing to delete and counts as success.
  if (ec == std::errc::no_such_file_or_directory) {
    log::info(kTarget, "[重置数据库] pb_data 目录不存在，跳过清理");
    return {};
  }
  if (ec) return fail(AppError::io(fmt::format("读取数据目录失败: {}", ec.message())));
  // The listing is taken whole before anything is deleted, so deletions cannot disturb it.
  std::vector<std::filesystem::path> files;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // Takes files of any extension and any account; subfolders and their contents stay.
    if (it->is_regular_file(entry_ec) && !entry_ec) files.push_back(it->path());
  }
  for (const auto& path : files) {
    std::error_code remove_ec;
    if (std::filesystem::remove(path, remove_ec)) {
      log::info(kTarget, "[重置数据库] 已删除: {}", path.string());
    } else {
      log::warn(kTarget, "[重置数据库] 删除文件失败: {} — {}", path.string(), remove_ec.message());
    }
  }
  return {};
}

void register_db_files_commands(Catalogue& catalogue) {
  catalogue.add("get_db_path", CommandKind::Task, [](CommandCall& call) {
    auto matchmaker_id = call.args.optional<std::int64_t>("matchmakerId");
    auto path = db_path(matchmaker_id);
    if (!path) return reject(path.error());
    return CommandOutcome(nlohmann::json(path->string()));
  });
  catalogue.add("reset_database", CommandKind::Task, [](CommandCall& call) {
    auto& shared = call.shared_pool();
    if (auto gate = require_admin("重置数据库"); !gate) return reject(gate.error());
    return reply_with(reset_database_files(shared));
  });
}

}  // namespace corvalen
