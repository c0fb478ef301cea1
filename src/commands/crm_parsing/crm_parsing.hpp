// What the AI has already read: the `parsed_at` marks of timeline entries (`activity_logs`) and
// attachments, the count and lists of an entity's unread items, the marking commands, and the
// timeline record in which entries travel to the page. NULL means unread; any text means read.
// No role check, audit or sync. Each call uses connections of the account pool; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

class Catalogue;

// The system action types never offered to the AI; one fragment for the count and the list.
inline constexpr const char* PARSE_EXCLUDED_ACTION_TYPES =
    "NOT IN ('状态变更', '购买服务', '续费', '退费', '入会', 'AI批量初筛', 'AI深度精筛')";

// The attachments the reading can give the AI, by their stored type: pictures, which go to the
// model as pictures, and text and Word files, whose words the page reads. Any other file (a PDF, a
// spreadsheet) is neither counted nor listed as unread, so that the reading never offers what it
// then cannot send; one fragment for the count and the list (the page's isParseImage and
// isParseDocument name the same types).
inline constexpr const char* PARSE_READABLE_FILE_TYPES =
    "IN ('jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'avif', 'txt', 'docx')";

// At most this many ids, over both lists, in one mark_all_parsed_batch.
inline constexpr std::size_t kMarkAllBatchLimit = 500;

struct ActivityLogEntry {
  std::int64_t id = 0;
  std::string entity_type;
  std::int64_t entity_id = 0;
  std::string action_type;
  std::optional<std::string> content;
  std::optional<std::int64_t> actor_id;
  std::string metadata = "{}";  // the stored JSON text, passed on unparsed
  std::string created_at;
  std::optional<std::string> parsed_at;
};

// Every row of a bound statement over the nine timeline columns; never fails on a value (NULL or
// mistyped columns take their defaults), DATABASE_ERROR only when stepping fails.
AppResult<std::vector<ActivityLogEntry>> activity_log_entries(db::Statement& st);
nlohmann::ordered_json to_json(const ActivityLogEntry& e);

// Unread timeline entries (system action types left out) plus unread attachments of an entity.
AppResult<std::int64_t> count_unparsed_items(const db::PoolHandle& pool, const std::string& entity_type,
                                             std::int64_t entity_id);
AppResult<std::vector<ActivityLogEntry>> get_unparsed_activity_logs(const db::PoolHandle& pool,
                                                                    const std::string& entity_type,
                                                                    std::int64_t entity_id);

// The tables whose rows carry a `parsed_at` mark.
enum class ParsedTable { ActivityLogs, Attachments };

// Stamps one row; an id that names no row changes nothing.
AppResult<void> mark_parsed(const db::PoolHandle& pool, ParsedTable table, std::int64_t id,
                            const std::string& parsed_at);
// Stamps every listed row in one statement inside one transaction (all or none).
AppResult<void> mark_parsed_batch(const db::PoolHandle& pool, ParsedTable table, const std::vector<std::int64_t>& ids,
                                  const std::string& parsed_at);
// Stamps both lists with the current local time in one transaction; callers check the limit.
AppResult<void> mark_all_parsed(const db::PoolHandle& pool, const std::vector<std::int64_t>& activity_log_ids,
                                const std::vector<std::int64_t>& attachment_ids);

void register_crm_parsing_commands(Catalogue& catalogue);

}  // namespace corvalen
