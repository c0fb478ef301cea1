/*
 * Writes activity-log rows and reads them back as the timeline of one entity, newest first. The
 * page's command has an insert of its own that also stores parsed_at; the writers for core
 * operations, one with its own transaction and one with a savepoint inside the caller's, share
 * insert_activity_log. A "member" row wakes the activity-log sync once it is written, except on
 * the savepoint road, where that is left to the caller. Reading joins entries with their actors
 * and attachments and folds the joined rows into one JSON object per entry.
 */
#include "commands/timeline/timeline.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "commands/files/temp_cleanup.hpp"
#include "commands/text_bounds.hpp"
#include "domain/pool.hpp"
#include "models/matchmaker.hpp"
#include "platform/paths.hpp"
#include "sync/activity_sync.hpp"

namespace corvalen {
namespace {

using ojson = nlohmann::ordered_json;

// Names no parsed_at, so rows written through insert_activity_log get the column's default.
constexpr const char* kInsert =
    "INSERT INTO activity_logs (entity_type, entity_id, action_type, content, actor_id, metadata) "
    "VALUES (?, ?, ?, ?, ?, ?)";

AppError db_error(const std::string& m) { return AppError::database(m); }

ojson opt_text(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt_int(const std::optional<std::int64_t>& v) { return v ? ojson(*v) : ojson(nullptr); }

AppResult<std::int64_t> add_activity_log(const db::PoolHandle& pool, const ActivityEntry& e,
                                         const std::optional<std::string>& parsed_at) {
  auto conn = pool->acquire_for_write();
  if (!conn) return fail(db_error(conn.error()));
  auto r = (*conn)->execute(
      "INSERT INTO activity_logs (entity_type, entity_id, action_type, content, actor_id, metadata, parsed_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      e.entity_type, e.entity_id, e.action_type, e.content, e.actor_id, e.metadata.value_or("{}"), parsed_at);
  if (!r) return fail(db_error(r.error()));
  // The row id is kept per connection, so it is read from the one that ran the insert while that
  // is still held.
  auto id = (*conn)->last_insert_rowid();
  if (e.entity_type == "member") sync::notify_activity_log_drain(pool);
  return id;
}

AppResult<ojson> get_entity_timeline(const db::PoolHandle& pool, const std::string& entity_type,
                                     std::int64_t entity_id, std::optional<std::int64_t> limit) {
  auto data_dir = platform::app_data_dir();
  // A failed lookup of the data directory does not fail the timeline: base stays empty and is
  // handed so to attachment_file_exists.
  std::optional<std::filesystem::path> base;
  if (data_dir) base = *data_dir;
  // No limit gives 100, and 700 is cut to 500.
  std::int64_t effective = limit ? std::min<std::int64_t>(*limit, 500) : 100;

  auto conn = pool->acquire();
  if (!conn) return fail(db_error(conn.error()));
  auto st = (*conn)->prepare(
      "SELECT al.id, al.action_type, al.content, al.actor_id, m.name, al.created_at, al.metadata, al.origin, "
      "       a.id, a.file_name, a.file_path, a.thumbnail_path, a.file_size, a.mime_type, m.role "
      "FROM activity_logs al "
      "LEFT JOIN matchmakers m ON al.actor_id = m.id "
      "LEFT JOIN attachments a ON a.activity_log_id = al.id "
      "WHERE al.entity_type = ? AND al.entity_id = ? "
      "ORDER BY al.created_at DESC, al.id DESC, a.id ASC "
      "LIMIT ?");
  if (!st) return fail(db_error(st.error()));
  st->bind_all(entity_type, entity_id, effective);

  ojson entries = ojson::array();
  // Id of the entry being filled. The join repeats an entry for each of its attachments, and the
  // ORDER BY keeps those rows next to each other: entry 7 with two attachments comes as two rows,
  // the first of which opens the entry and adds an attachment while the second only adds. An order
  // that split the rows of one entry would list it twice.
  std::optional<std::int64_t> current;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(db_error(row.error()));
    if (!*row) break;
    std::int64_t id = st->get_int(0);
    if (current != id) {
      current = id;
      auto metadata = st->get_opt_text(6);
      // Only metadata of origin "local" goes out as stored. A null origin reads as "" and is
      // sanitized like that of a synced row.
      if (metadata && st->get_opt_text(7).value_or("") != "local") {
        metadata = sync::sanitize_synced_metadata(*metadata);
      }
      ojson entry;
      entry["id"] = id;
      entry["actionType"] = st->get_text(1);
      entry["content"] = opt_text(st->get_opt_text(2));
      entry["actorId"] = opt_int(st->get_opt_int(3));
      auto actor_name = st->get_opt_text(4);
      // A name here means the join on actor_id matched, so column 3 is not null. Without a match
      // the name stays null while actorId still goes out.
      if (actor_name) actor_name = models::matchmaker_display_name(*actor_name, st->get_text(14), st->get_int(3));
      entry["actorName"] = opt_text(actor_name);
      entry["createdAt"] = st->get_text(5);
      entry["metadata"] = opt_text(metadata);
      entry["attachments"] = ojson::array();
      entries.push_back(std::move(entry));
    }
    // Column 8 is the attachment's id, null when the LEFT JOIN found none; the entry then keeps
    // its empty array.
    if (!st->is_null(8)) {
      std::string path = st->get_text(10);
      ojson a;
      a["id"] = st->get_int(8);
      a["fileName"] = st->get_text(9);
      a["filePath"] = path;
      a["thumbnailPath"] = opt_text(st->get_opt_text(11));
      a["fileSize"] = st->get_int(12);
      a["mimeType"] = opt_text(st->get_opt_text(13));
      a["fileExists"] = attachment_file_exists(base, path);
      // The last entry is the one this row belongs to: it was pushed either just above or by an
      // earlier row with the same id.
      entries.back()["attachments"].push_back(std::move(a));
    }
  }
  return entries;
}

}  // namespace

// Leaves transaction and sync to the caller. Absent metadata is stored as the text "{}", not as
// null.
AppResult<std::int64_t> insert_activity_log(db::Connection& conn, const ActivityEntry& e) {
  auto r = conn.execute(kInsert, e.entity_type, e.entity_id, e.action_type, e.content, e.actor_id,
                        e.metadata.value_or("{}"));
  if (!r) return fail(db_error(r.error()));
  return conn.last_insert_rowid();
}

AppResult<std::int64_t> add_activity_log_and_sync(const db::PoolHandle& pool, const ActivityEntry& entry) {
  auto conn = pool->acquire_for_write();
  if (!conn) return fail(db_error(conn.error()));
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return fail(db_error(tx.error()));
  auto id = insert_activity_log(**conn, entry);
  if (!id) return id;
  if (auto c = tx->commit(); !c) return fail(db_error(c.error()));
  // Comes after the commit because other connections cannot see the row before it.
  if (entry.entity_type == "member") sync::notify_activity_log_drain(pool);
  return id;
}

AppResult<std::int64_t> add_activity_log_within(db::Connection& conn, const ActivityEntry& entry) {
  auto savepoint = db::Savepoint::begin(conn);
  if (!savepoint) return fail(db_error(savepoint.error()));
  auto id = insert_activity_log(conn, entry);
  if (!id) return id;
  // Releasing folds the row into the caller's transaction; it lasts only if that one commits, and
  // a rollback there takes it away even though an id was returned.
  if (auto r = savepoint->release(); !r) return fail(db_error(r.error()));
  return id;
}

void register_timeline_commands(Catalogue& catalogue) {
  catalogue.add("add_activity_log", CommandKind::Write, [](CommandCall& call) -> CommandOutcome {
    ActivityEntry e;
    e.entity_type = call.args.required<std::string>("entityType");
    e.entity_id = call.args.required<std::int64_t>("entityId");
    e.action_type = call.args.required<std::string>("actionType");
    e.content = call.args.optional<std::string>("content");
    e.actor_id = call.args.optional<std::int64_t>("actorId");
    e.metadata = call.args.optional<std::string>("metadata");
    auto parsed_at = call.args.optional<std::string>("parsedAt");
    using namespace text_bounds;
    // Runs before the pool is asked for, so a refused call touches no database. The list holds
    // views into e and parsed_at, which must outlive the check.
    if (auto refusal = first_too_long({{"实体类型", e.entity_type, kShortChars},
                                       {"操作类型", e.action_type, kShortChars},
                                       {"文字内容", e.content, kTimelineNoteChars},
                                       {"附加信息", e.metadata, kTimelineMetadataChars},
                                       {"解析时间", parsed_at, kShortChars}}))
      return reject(*refusal);
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(add_activity_log(*pool, e, parsed_at));
  });
  catalogue.add("get_entity_timeline", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto entity_type = call.args.required<std::string>("entityType");
    auto entity_id = call.args.required<std::int64_t>("entityId");
    auto limit = call.args.optional<std::int64_t>("limit");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(get_entity_timeline(*pool, entity_type, entity_id, limit));
  });
}

}  // namespace corvalen
