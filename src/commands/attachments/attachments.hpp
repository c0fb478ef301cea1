// The attachment commands: upload, the plain list of an entity's rows, the merged list of a
// client's local attachments and those other devices announced (with their availability on this
// device), the description update and the deletion of a row with its stored files.
// Each call uses connections of the account pool and blocking file calls; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/attachments/attachment_record.hpp"
#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

class Catalogue;

// An entity's rows, newest first; stored files are not looked at.
AppResult<std::vector<AttachmentRecord>> list_attachments(const db::PoolHandle& pool, const std::string& entity_type,
                                                          std::int64_t entity_id);

// The page's list of an entity's attachments with availability ("local", "metadata_only",
// "unavailable"), received metadata of a "member" client included, newest first. Relative paths
// are looked up under `base` (every one counts as present without it).
AppResult<nlohmann::ordered_json> list_client_attachments(const db::PoolHandle& pool,
                                                          const std::optional<std::filesystem::path>& base,
                                                          const std::string& entity_type, std::int64_t entity_id);

// Replaces the description; UNKNOWN_ERROR "附件记录不存在" when no row has the id.
AppResult<void> update_attachment_description(const db::PoolHandle& pool, std::int64_t attachment_id,
                                              const std::string& description);

// Deletes the row (in its own transaction) and then its stored file and thumbnail under
// `data_dir`; a file that cannot be removed, or whose stored path would leave the folder, is only
// logged.
AppResult<void> delete_attachment(const db::PoolHandle& pool, const std::filesystem::path& data_dir,
                                  std::int64_t attachment_id);

void register_attachments_commands(Catalogue& catalogue);

}  // namespace corvalen
