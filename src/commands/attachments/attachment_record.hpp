// The full attachment record as the page receives it from `list_attachments` and
// `get_unparsed_attachments`, and its reader over rows of `attachments`, which never fails: each
// column is read on its own and a NULL or mistyped value takes its default. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "error.hpp"
#include "sync/attachment_payload.hpp"

namespace corvalen {

struct AttachmentRecord {
  std::int64_t id = 0;
  std::string entity_type;
  std::int64_t entity_id = 0;
  std::string file_name;
  std::string file_path;
  std::string file_type;
  std::int64_t file_size = 0;
  std::optional<std::string> mime_type;
  std::optional<std::string> description;
  std::string purpose = "document";
  std::optional<std::int64_t> activity_log_id;
  std::optional<std::string> thumbnail_path;
  std::string created_at;
  std::optional<std::int64_t> created_by;
  std::optional<std::string> parsed_at;
};

// The file-name and attachment-id checks that the sync's attachment blocks apply too.
using sync::is_safe_file_name;
using sync::is_valid_attachment_uid;

// The fifteen columns of a record, for SELECT lists.
inline constexpr const char* kAttachmentRecordColumns =
    "id, entity_type, entity_id, file_name, file_path, file_type, file_size, mime_type, description, purpose, "
    "activity_log_id, thumbnail_path, created_at, created_by, parsed_at";

// Every row of a prepared and bound statement over those columns, in row order; DATABASE_ERROR
// only when stepping itself fails.
AppResult<std::vector<AttachmentRecord>> attachment_records(db::Statement& st);

// {"id", "entityType", ..., "parsedAt"} in the record's order, none as null.
nlohmann::ordered_json to_json(const AttachmentRecord& r);
nlohmann::ordered_json to_json(const std::vector<AttachmentRecord>& records);

}  // namespace corvalen
