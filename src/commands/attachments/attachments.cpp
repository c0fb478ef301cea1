/*
 * Carries out the attachment commands against the account database and the files in the data
 * folder. The handlers registered at the end read their arguments, obtain the pool and pass both
 * to the functions above, which run their SQL inside with_pool_connection and report failures as
 * AppError. The merged list joins two tables: local rows are read first because the content hashes
 * they leave behind decide which received rows are skipped. Deletion commits the database change
 * before it touches a file, so a leftover file is possible but a file failure cannot undo the
 * row's removal.
 */
#include "commands/attachments/attachments.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/account_db.hpp"
#include "commands/attachments/upload.hpp"
#include "commands/catalogue.hpp"
#include "commands/files/file_names.hpp"
#include "commands/files/temp_cleanup.hpp"
#include "commands/text_bounds.hpp"
#include "db/row_reader.hpp"
#include "platform/paths.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kTarget = "corvalen::commands::attachments";

AppError db_error(const std::string& m) { return AppError::database(m); }

// Both arms are spelled as ojson because a value and nullptr have no common type; an empty
// optional becomes an explicit null, so the key stays in the object.
template <typename T>
ojson nullable(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// A stored relative path that stays inside the data folder; none for an empty or escaping text.
bool stays_inside(std::string_view stored) {
  // The base is left empty because the question concerns the stored text alone, not whether
  // anything exists on disk. Trimming first makes a text of blanks count as empty.
  return !text::trim(stored).empty() && files::resolve_inside({}, text::trim(stored)).has_value();
}

// Keeps created_at beside the finished object so that the sort needs no lookup in the JSON.
struct ListItem {
  ojson json;
  std::string created_at;
};

// Builds local and received entries alike, so both carry the same fourteen keys and differ in
// values only: a local one has localId and a null attachmentUid, a received one the reverse.
ojson list_item(std::string key, std::optional<std::int64_t> local_id, const std::string& file_name,
                std::int64_t file_size, const std::string& file_type, const std::optional<std::string>& mime_type,
                const std::string& purpose, const std::optional<std::string>& description,
                const std::string& created_at, const std::optional<std::string>& thumbnail_path,
                const std::optional<std::string>& file_path, std::string_view availability,
                std::optional<std::string_view> reason, const std::optional<std::string>& attachment_uid) {
  ojson o;
  o["key"] = std::move(key);
  o["localId"] = nullable(local_id);
  o["fileName"] = file_name;
  o["fileSize"] = file_size;
  o["fileType"] = file_type;
  o["mimeType"] = nullable(mime_type);
  o["purpose"] = purpose;
  o["description"] = nullable(description);
  o["createdAt"] = created_at;
  o["thumbnailPath"] = nullable(thumbnail_path);
  o["filePath"] = nullable(file_path);
  o["availability"] = availability;
  o["unavailableReason"] = reason ? ojson(*reason) : ojson(nullptr);
  o["attachmentUid"] = nullable(attachment_uid);
  return o;
}

}  // namespace

AppResult<std::vector<AttachmentRecord>> list_attachments(const db::PoolHandle& pool, const std::string& entity_type,
                                                          std::int64_t entity_id) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<std::vector<AttachmentRecord>> {
    // Only the constant column list is formatted into the SQL; the caller's values are bound. Rows
    // with the same created_at have no fixed order among themselves.
    auto st = conn.prepare(fmt::format(
        "SELECT {} FROM attachments WHERE entity_type = ? AND entity_id = ? ORDER BY created_at DESC",
        kAttachmentRecordColumns));
    if (!st) return fail(db_error(st.error()));
    st->bind_all(entity_type, entity_id);
    return attachment_records(*st);
  });
}

// Gathers local rows, then received ones for a member, and sorts the two together at the end. A
// failed step in either pass fails the whole call, so a partial list is not returned; a bad row,
// by contrast, stays in the list with a reason.
AppResult<ojson> list_client_attachments(const db::PoolHandle& pool, const std::optional<std::filesystem::path>& base,
                                         const std::string& entity_type, std::int64_t entity_id) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<ojson> {
    std::vector<ListItem> items;
    // Filled by the local pass and read by the received pass, so the two cannot change places.
    std::unordered_set<std::string> local_hashes;

    auto st = conn.prepare(
        "SELECT id, file_name, file_path, file_type, file_size, mime_type, description, purpose, thumbnail_path, "
        "created_at, content_hash FROM attachments WHERE entity_type = ? AND entity_id = ? ORDER BY created_at DESC");
    if (!st) return fail(db_error(st.error()));
    st->bind_all(entity_type, entity_id);
    {
      db::RowReader row(*st);
      for (;;) {
        auto more = st->step();
        if (!more) return fail(db_error(more.error()));
        if (!*more) break;
        std::int64_t id = row.int64("id").value_or(0);
        std::string file_path = row.text("file_path").value_or("");
        std::string_view availability = "local";
        std::optional<std::string_view> reason;
        // A path that is empty, or that would leave the data folder, is a damaged row.
        if (!stays_inside(file_path)) {
          availability = "unavailable";
          reason = "malformed_record";
        } else if (!attachment_file_exists(base, file_path)) {
          availability = "metadata_only";
          reason = "local_file_missing";
        }
        // The hash is noted whatever the availability, so a local row whose file is missing still
        // hides the received entry with the same content.
        if (auto hash = row.text("content_hash"); hash && !hash->empty()) local_hashes.insert(*hash);
        bool local = availability == "local";
        auto thumbnail = row.text("thumbnail_path");
        // A thumbnail path that leaves the data folder is dropped without making the attachment
        // itself unavailable.
        if (thumbnail && !stays_inside(*thumbnail)) thumbnail.reset();
        std::string created_at = row.text("created_at").value_or("");
        // The prefix keeps the two sources apart: row 7 becomes "local:7", which cannot equal any
        // "remote:" key. Both paths are handed out only for a "local" entry, so the page gets no
        // path to a file found missing or malformed.
        items.push_back({list_item(fmt::format("local:{}", id), id, row.text("file_name").value_or(""),
                                   row.int64("file_size").value_or(0), row.text("file_type").value_or(""),
                                   row.text("mime_type"), row.text("purpose").value_or("document"),
                                   row.text("description"), created_at, local ? thumbnail : std::nullopt,
                                   local ? std::optional<std::string>(file_path) : std::nullopt, availability, reason,
                                   std::nullopt),
                         created_at});
      }
    }

    if (entity_type == "member") {
      // Received rows are filed under the client's uid, not the local row id, so the id is
      // translated first. If the query fails or gives no uid, the list holds just the local rows
      // and the call still succeeds.
      auto uid = conn.query_text("SELECT client_uid FROM members WHERE id = ?", entity_id);
      if (uid && *uid) {
        auto remote = conn.prepare(
            "SELECT attachment_uid, file_name, file_size, mime_type, purpose, description, content_hash, created_at, "
            "thumbnail_path FROM attachment_sync_received WHERE owner_client_uid = ?");
        if (!remote) return fail(db_error(remote.error()));
        remote->bind_all(**uid);
        db::RowReader row(*remote);
        for (;;) {
          auto more = remote->step();
          if (!more) return fail(db_error(more.error()));
          if (!*more) break;
          std::string attachment_uid = row.text("attachment_uid").value_or("");
          std::string file_name = row.text("file_name").value_or("");
          // An entry failing either check is still listed, as "unavailable" with
          // "malformed_record", and it is exempt from the duplicate skip below.
          bool valid = is_valid_attachment_uid(attachment_uid) && is_safe_file_name(file_name);
          auto hash = row.text("content_hash");
          // Skips content this device already has a row for. A missing or empty hash proves
          // nothing, so such an entry is kept even if it might be a duplicate.
          if (valid && hash && !hash->empty() && local_hashes.contains(*hash)) continue;
          std::optional<std::string> thumbnail = row.text("thumbnail_path");
          if (thumbnail && !attachment_file_exists(base, *thumbnail)) thumbnail.reset();
          auto ext = files::extension_of(file_name);
          // The type comes from the name's extension, since the query selects no file_type; a
          // missing extension or one that is not valid UTF-8 gives an empty type.
          std::string file_type = ext && crypto::is_valid_utf8(*ext) ? text::to_lower(*ext) : "";
          std::string created_at = row.text("created_at").value_or("");
          items.push_back({list_item(fmt::format("remote:{}", attachment_uid), std::nullopt, file_name,
                                     row.int64("file_size").value_or(0), file_type, row.text("mime_type"),
                                     row.text("purpose").value_or("document"), row.text("description"), created_at,
                                     thumbnail, std::nullopt, valid ? "metadata_only" : "unavailable",
                                     valid ? "not_on_this_device" : "malformed_record", attachment_uid),
                           created_at});
        }
      }
    }

    // created_at is compared as text, which matches time order only while both tables use one
    // zero-padded format: "2024-3-9" would land before "2024-10-01" because '3' is greater than
    // '1'. Empty times go last, and on equal times the stable sort keeps local entries ahead of
    // received ones.
    std::stable_sort(items.begin(), items.end(),
                     [](const ListItem& a, const ListItem& b) { return a.created_at > b.created_at; });
    ojson out = ojson::array();
    for (auto& i : items) out.push_back(std::move(i.json));
    return out;
  });
}

AppResult<void> update_attachment_description(const db::PoolHandle& pool, std::int64_t attachment_id,
                                              const std::string& description) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<void> {
    auto r = conn.execute("UPDATE attachments SET description = ? WHERE id = ?", description, attachment_id);
    if (!r) return fail(db_error(fmt::format("更新描述失败: {}", r.error())));
    // SQLite counts the rows an UPDATE matches, even when the value stays the same, so zero means
    // that the id is absent and saving an unchanged description succeeds.
    if (conn.changes() == 0) return fail(AppError::unknown("附件记录不存在"));
    return {};
  });
}

AppResult<void> delete_attachment(const db::PoolHandle& pool, const std::filesystem::path& data_dir,
                                  std::int64_t attachment_id) {
  struct Stored {
    std::string file_path;
    std::optional<std::string> thumbnail_path;
  };
  // The row goes first, in one transaction with the read of its paths, so that a failure leaves
  // the attachment whole; the files follow, and a file that cannot go is only logged.
  auto stored = with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<Stored> {
    // IMMEDIATE takes the write lock before the read, so no other connection can change the paths
    // between the SELECT and the DELETE.
    auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
    if (!tx) return fail(db_error(fmt::format("查询记录失败: {}", tx.error())));
    auto st = conn.prepare("SELECT file_path, thumbnail_path FROM attachments WHERE id = ?");
    if (!st) return fail(db_error(fmt::format("查询记录失败: {}", st.error())));
    st->bind_all(attachment_id);
    auto row = st->step();
    if (!row) return fail(db_error(fmt::format("查询记录失败: {}", row.error())));
    if (!*row) return fail(AppError::unknown("附件记录不存在"));
    db::RowReader reader(*st);
    auto file_path = reader.text("file_path");
    // Unlike the lists, which fall back to an empty text, deletion stops here when the path is
    // NULL or not text, and the row stays.
    if (!file_path) return fail(AppError::unknown("file_path: invalid column type, expected TEXT"));
    Stored s{*file_path, reader.text("thumbnail_path")};
    // Ends the SELECT, which still stands on its row, before the DELETE and the commit; the paths
    // are already copied into `s`.
    st = db::Statement();
    auto del = conn.execute("DELETE FROM attachments WHERE id = ?", attachment_id);
    if (!del) return fail(db_error(fmt::format("删除记录失败: {}", del.error())));
    if (conn.changes() == 0) return fail(AppError::unknown("附件记录不存在或已被删除"));
    if (auto c = tx->commit(); !c) return fail(db_error(fmt::format("删除记录失败: {}", c.error())));
    return s;
  });
  if (!stored) return fail(stored.error());

  // Returns true only when a file was really removed; each other outcome logs its cause under the
  // given text and returns false, so a failure here does not reach the caller as an error.
  auto remove = [&](const std::string& relative, const char* what) {
    auto path = files::resolve_inside(data_dir, relative);
    if (!path) {
      log::warn(kTarget, "{} {}: {}", what, files::path_text(data_dir / relative), path.error());
      return false;
    }
    std::error_code ec;
    // Only a file goes: a stored path that names a folder is left, as a file removal would.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(*path, ec))) {
      ec = std::make_error_code(std::errc::is_a_directory);
      log::warn(kTarget, "{} {}: {}", what, files::path_text(*path), ec.message());
      return false;
    }
    if (!std::filesystem::remove(*path, ec)) {
      // remove returns false without setting an error when nothing was there; the code is filled
      // in so that the log line names a cause.
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      log::warn(kTarget, "{} {}: {}", what, files::path_text(*path), ec.message());
      return false;
    }
    return true;
  };
  // The outcome for the main file decides whether the leftover warning below is logged; the
  // thumbnail's outcome is not used. The command succeeds either way, as the row is already gone.
  bool removed = remove(stored->file_path, "删除物理文件失败");
  if (stored->thumbnail_path) remove(*stored->thumbnail_path, "删除缩略图失败");
  if (!removed)
    log::warn(kTarget, "附件 {} 数据库记录已删除，但物理文件残留: {}", attachment_id, stored->file_path);
  return {};
}

// Handlers read every argument before they ask for the pool, so an ArgsError thrown by a bad one
// ends the command before the database is touched.
void register_attachments_commands(Catalogue& catalogue) {
  catalogue.add("upload_attachment", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto params = call.args.required_with("params", read_upload_params);
    auto result = upload_attachment(call.shared_pool(), params);
    if (!result) return reject(result.error());
    return nlohmann::json(to_json(*result));
  });
  catalogue.add("list_attachments", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto entity_type = call.args.required<std::string>("entityType");
    auto entity_id = call.args.required<std::int64_t>("entityId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto records = list_attachments(*pool, entity_type, entity_id);
    if (!records) return reject(records.error());
    return nlohmann::json(to_json(*records));
  });
  catalogue.add("list_client_attachments", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto entity_type = call.args.required<std::string>("entityType");
    auto entity_id = call.args.required<std::int64_t>("entityId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    std::optional<std::filesystem::path> base;
    // A data folder that cannot be found does not fail the listing: `base` stays empty and the
    // files are taken as present. delete_attachment below rejects in the same situation, since it
    // needs the folder to locate what it removes.
    if (auto dir = platform::app_data_dir()) base = *dir;
    auto items = list_client_attachments(*pool, base, entity_type, entity_id);
    if (!items) return reject(items.error());
    return nlohmann::json(*items);
  });
  catalogue.add("update_attachment_description", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto attachment_id = call.args.required<std::int64_t>("attachmentId");
    auto description = call.args.required<std::string>("description");
    // The length limit is checked in the handler, not in update_attachment_description, so another
    // caller of that function has to apply it too.
    if (text_bounds::over(description, text_bounds::kAttachmentDescriptionChars))
      return reject(text_bounds::too_long("描述", text_bounds::kAttachmentDescriptionChars));
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(update_attachment_description(*pool, attachment_id, description));
  });
  catalogue.add("delete_attachment", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto attachment_id = call.args.required<std::int64_t>("attachmentId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto data_dir = platform::app_data_dir();
    if (!data_dir) return reject(AppError::unknown(data_dir.error()));
    return reply_with(delete_attachment(*pool, *data_dir, attachment_id));
  });
}

}  // namespace corvalen
