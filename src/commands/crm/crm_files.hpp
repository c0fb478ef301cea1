// Member folders: the account's folder tree with member counts, the folder-name rule, and the
// membership links between members and folders (add, remove, one member's and many members'
// folders). Folders belong to the account database as a whole: no role check, no audit, no sync.
// Each call uses connections of the account pool; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

class Catalogue;

struct Folder {
  std::string id;
  std::string name;
  std::int64_t count = 0;  // members linked directly to this folder
  std::optional<std::string> parent_id;
};

// {id, name, count, parentId} as the page reads a folder.
nlohmann::ordered_json folder_json(const Folder& f);

// Success, or UNKNOWN_ERROR with the first broken rule: length 1..100 code points, no "__smart__"
// prefix (exact case), no C0/C1 control characters. The name is judged exactly as received.
AppResult<void> validate_folder_name(std::string_view name);

// Every folder in creation order, with its direct member count; with `owner`, only that
// matchmaker's clients are counted (a staff account's hall lists no others).
AppResult<std::vector<Folder>> list_folders(const db::PoolHandle& pool, std::optional<std::int64_t> owner = std::nullopt);
// A new folder (count 0) under `parent_id`, or DATABASE_ERROR when the parent does not exist.
AppResult<Folder> create_folder(const db::PoolHandle& pool, const std::string& name,
                                const std::optional<std::string>& parent_id);
// Renames; UNKNOWN_ERROR "收藏夹不存在" when no folder has the id.
AppResult<void> rename_folder(const db::PoolHandle& pool, const std::string& id, const std::string& name);
// Deletes a folder in one transaction: its direct children become top-level folders and its
// links go with it; UNKNOWN_ERROR "收藏夹不存在" (nothing changed) when no folder has the id.
AppResult<void> delete_folder(const db::PoolHandle& pool, const std::string& id);
// Links a member to a folder (a second link is a no-op); "收藏夹不存在" / "客户不存在" first.
AppResult<void> add_member_to_folder(const db::PoolHandle& pool, std::int64_t member_id, const std::string& folder_id);
AppResult<void> remove_member_from_folder(const db::PoolHandle& pool, std::int64_t member_id,
                                          const std::string& folder_id);
// The member's folder ids, oldest link first.
AppResult<std::vector<std::string>> get_member_folders(const db::PoolHandle& pool, std::int64_t member_id);
// (member id, folder id) pairs of the given members, oldest link first.
AppResult<std::vector<std::pair<std::int64_t, std::string>>> list_member_folders_batch(
    const db::PoolHandle& pool, const std::vector<std::int64_t>& member_ids);

void register_crm_files_commands(Catalogue& catalogue);

}  // namespace corvalen
