/*
 * Steps a statement over `attachments` into records and writes records as ordered JSON. The reader
 * picks columns by name, not by position, while the writer goes through one field table that
 * serves both to_json overloads. A new column therefore has to be added together to the struct,
 * the SELECT list, the reader and the field table.
 */
#include "commands/attachments/attachment_record.hpp"

#include "db/row_reader.hpp"
#include "models/record_fields.hpp"

namespace corvalen {
namespace {

using ojson = nlohmann::ordered_json;

}  // namespace

// Reads to the end of the statement; no rows give an empty vector, and a failed step drops the
// records gathered so far.
AppResult<std::vector<AttachmentRecord>> attachment_records(db::Statement& st) {
  db::RowReader row(st);
  std::vector<AttachmentRecord> out;
  for (;;) {
    auto more = st.step();
    if (!more) return fail(AppError::database(more.error()));
    if (!*more) break;
    AttachmentRecord r;
    // A plain field takes a fallback, so a NULL file_size reads as 0 and a NULL purpose as
    // "document", as in a fresh struct. An optional field keeps the absence, which is written as
    // null.
    r.id = row.int64("id").value_or(0);
    r.entity_type = row.text("entity_type").value_or("");
    r.entity_id = row.int64("entity_id").value_or(0);
    r.file_name = row.text("file_name").value_or("");
    r.file_path = row.text("file_path").value_or("");
    r.file_type = row.text("file_type").value_or("");
    r.file_size = row.int64("file_size").value_or(0);
    r.mime_type = row.text("mime_type");
    r.description = row.text("description");
    r.purpose = row.text("purpose").value_or("document");
    r.activity_log_id = row.int64("activity_log_id");
    r.thumbnail_path = row.text("thumbnail_path");
    r.created_at = row.text("created_at").value_or("");
    r.created_by = row.int64("created_by");
    r.parsed_at = row.text("parsed_at");
    out.push_back(std::move(r));
  }
  return out;
}

// The page's keys, in the order it receives them.
const models::Field<AttachmentRecord> kAttachmentFields[] = {
    models::field<&AttachmentRecord::id>("id", "id"),
    models::field<&AttachmentRecord::entity_type>("entityType", "entity_type"),
    models::field<&AttachmentRecord::entity_id>("entityId", "entity_id"),
    models::field<&AttachmentRecord::file_name>("fileName", "file_name"),
    models::field<&AttachmentRecord::file_path>("filePath", "file_path"),
    models::field<&AttachmentRecord::file_type>("fileType", "file_type"),
    models::field<&AttachmentRecord::file_size>("fileSize", "file_size"),
    models::field<&AttachmentRecord::mime_type>("mimeType", "mime_type"),
    models::field<&AttachmentRecord::description>("description", "description"),
    models::field<&AttachmentRecord::purpose>("purpose", "purpose"),
    models::field<&AttachmentRecord::activity_log_id>("activityLogId", "activity_log_id"),
    models::field<&AttachmentRecord::thumbnail_path>("thumbnailPath", "thumbnail_path"),
    models::field<&AttachmentRecord::created_at>("createdAt", "created_at"),
    models::field<&AttachmentRecord::created_by>("createdBy", "created_by"),
    models::field<&AttachmentRecord::parsed_at>("parsedAt", "parsed_at"),
};
const models::RecordSpec<AttachmentRecord> kAttachmentSpec{"AttachmentRecord", kAttachmentFields, false};

ojson to_json(const AttachmentRecord& r) { return models::write_record(kAttachmentSpec, r); }

ojson to_json(const std::vector<AttachmentRecord>& records) {
  // Starts as an explicit array so that an empty list is written as [] and not as null.
  ojson out = ojson::array();
  for (const auto& r : records) out.push_back(to_json(r));
  return out;
}

}  // namespace corvalen
