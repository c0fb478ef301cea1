/*
 * Finds the activity logs and attachments of one entity that have no parsed_at yet, and stamps
 * that column once they are parsed. The page's commands, registered at the end, check their
 * arguments, take the pool and hand over to the functions above them, except that the unparsed
 * attachments are queried in their own handler. The count and the two lists share the same filter
 * constants, so that they agree on what is left to parse. Stamping takes a row out of all three,
 * since each asks for parsed_at IS NULL.
 */
#include "commands/crm_parsing/crm_parsing.hpp"

#include <fmt/format.h>

#include "commands/account_db.hpp"
#include "commands/attachments/attachment_record.hpp"
#include "commands/catalogue.hpp"
#include "commands/list_bounds.hpp"
#include "commands/text_bounds.hpp"
#include "db/row_reader.hpp"
#include "db/sql_text.hpp"
#include "models/record_fields.hpp"
#include "utils/time.hpp"

namespace corvalen {
namespace {

using ojson = nlohmann::ordered_json;

AppError db_error(const std::string& m) { return AppError::database(m); }

// A table name cannot be a bound parameter, so it is formatted into the SQL; taking it from the
// enum keeps caller text out of the statement.
const char* table_name(ParsedTable t) { return t == ParsedTable::ActivityLogs ? "activity_logs" : "attachments"; }

// One UPDATE of `parsed_at` over the listed ids on `conn`.
db::DbResult stamp(db::Connection& conn, ParsedTable table, const std::vector<std::int64_t>& ids,
                   const std::string& parsed_at) {
  // The statement gets one placeholder per id, so its text changes with the length of the list
  // while the values themselves are bound.
  auto st = conn.prepare(fmt::format("UPDATE {} SET parsed_at = ? WHERE id IN ({})", table_name(table),
                                     db::sql_placeholders(ids.size())));
  if (!st) return std::unexpected(st.error());
  st->bind(1, parsed_at);
  // Parameters count from 1 and the first is the time, so ids[0] goes to parameter 2: three ids
  // fill 2, 3 and 4.
  for (std::size_t i = 0; i < ids.size(); ++i) st->bind(static_cast<int>(i + 2), ids[i]);
  return st->run();
}

}  // namespace

// Steps an already bound statement to its end and reads the columns by name, so the query must
// select all nine of them under these names. A failed step gives the error alone; the rows read
// before it are dropped.
AppResult<std::vector<ActivityLogEntry>> activity_log_entries(db::Statement& st) {
  db::RowReader row(st);
  std::vector<ActivityLogEntry> out;
  for (;;) {
    auto more = st.step();
    if (!more) return fail(db_error(more.error()));
    if (!*more) break;
    ActivityLogEntry e;
    e.id = row.int64("id").value_or(0);
    e.entity_type = row.text("entity_type").value_or("");
    e.entity_id = row.int64("entity_id").value_or(0);
    e.action_type = row.text("action_type").value_or("");
    // content, actor_id and parsed_at stay optional, so that a null in the row can be told from an
    // empty text or a 0; the other columns fall back to a default.
    e.content = row.text("content");
    e.actor_id = row.int64("actor_id");
    // A null metadata becomes the text of an empty object, so that a reader can still parse it as
    // JSON.
    e.metadata = row.text("metadata").value_or("{}");
    e.created_at = row.text("created_at").value_or("");
    e.parsed_at = row.text("parsed_at");
    out.push_back(std::move(e));
  }
  return out;
}

// The page's keys, in the order it receives them.
const models::Field<ActivityLogEntry> kEntryFields[] = {
    models::field<&ActivityLogEntry::id>("id", "id"),
    models::field<&ActivityLogEntry::entity_type>("entityType", "entity_type"),
    models::field<&ActivityLogEntry::entity_id>("entityId", "entity_id"),
    models::field<&ActivityLogEntry::action_type>("actionType", "action_type"),
    models::field<&ActivityLogEntry::content>("content", "content"),
    models::field<&ActivityLogEntry::actor_id>("actorId", "actor_id"),
    models::field<&ActivityLogEntry::metadata>("metadata", "metadata"),
    models::field<&ActivityLogEntry::created_at>("createdAt", "created_at"),
    models::field<&ActivityLogEntry::parsed_at>("parsedAt", "parsed_at"),
};
const models::RecordSpec<ActivityLogEntry> kEntrySpec{"ActivityLogEntry", kEntryFields, false};

ojson to_json(const ActivityLogEntry& e) { return models::write_record(kEntrySpec, e); }

// Adds two counts in one statement, so both come from the same state of the database: 3 open logs
// and 2 open readable attachments give 5. The numbered parameters ?1 and ?2 let both subqueries
// use the two values, which are bound once.
AppResult<std::int64_t> count_unparsed_items(const db::PoolHandle& pool, const std::string& entity_type,
                                             std::int64_t entity_id) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<std::int64_t> {
    auto n = conn.query_int(
        fmt::format("SELECT (SELECT COUNT(*) FROM activity_logs WHERE entity_type = ?1 AND entity_id = ?2 AND "
                    "parsed_at IS NULL AND action_type {}) + (SELECT COUNT(*) FROM attachments WHERE entity_type = "
                    "?1 AND entity_id = ?2 AND parsed_at IS NULL AND file_type {})",
                    PARSE_EXCLUDED_ACTION_TYPES, PARSE_READABLE_FILE_TYPES),
        entity_type, entity_id);
    if (!n) return fail(db_error(fmt::format("查询未解析条目数失败: {}", n.error())));
    return n->value_or(0);
  });
}

// Returns the open logs of one entity, oldest first. Its action_type filter is the one
// count_unparsed_items applies; changing it in one place only would make the count and the list
// disagree.
AppResult<std::vector<ActivityLogEntry>> get_unparsed_activity_logs(const db::PoolHandle& pool,
                                                                    const std::string& entity_type,
                                                                    std::int64_t entity_id) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<std::vector<ActivityLogEntry>> {
    auto st = conn.prepare(fmt::format(
        "SELECT id, entity_type, entity_id, action_type, content, actor_id, metadata, created_at, parsed_at "
        "FROM activity_logs WHERE entity_type = ? AND entity_id = ? AND parsed_at IS NULL AND action_type {} "
        "ORDER BY created_at ASC",
        PARSE_EXCLUDED_ACTION_TYPES));
    if (!st) return fail(db_error(st.error()));
    st->bind_all(entity_type, entity_id);
    return activity_log_entries(*st);
  });
}

// Overwrites any earlier mark with the text given. The number of changed rows is not looked at, so
// an id without a row still counts as success.
AppResult<void> mark_parsed(const db::PoolHandle& pool, ParsedTable table, std::int64_t id,
                            const std::string& parsed_at) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<void> {
    auto r = conn.execute(fmt::format("UPDATE {} SET parsed_at = ? WHERE id = ?", table_name(table)), parsed_at, id);
    if (!r) return fail(db_error(r.error()));
    return {};
  });
}

// Stamps one table's rows with the caller's time inside a transaction; an error on the way returns
// before the commit. The command handler answers an empty list itself and does not call this.
AppResult<void> mark_parsed_batch(const db::PoolHandle& pool, ParsedTable table, const std::vector<std::int64_t>& ids,
                                  const std::string& parsed_at) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<void> {
    auto tx = db::Transaction::begin(conn);
    if (!tx) return fail(db_error(tx.error()));
    if (auto r = stamp(conn, table, ids, parsed_at); !r) return fail(db_error(r.error()));
    if (auto c = tx->commit(); !c) return fail(db_error(c.error()));
    return {};
  });
}

// Stamps both tables in one transaction, so that a failure on the attachments does not leave the
// logs committed as parsed on their own. Unlike the other two writers it takes no time from the
// caller.
AppResult<void> mark_all_parsed(const db::PoolHandle& pool, const std::vector<std::int64_t>& activity_log_ids,
                                const std::vector<std::int64_t>& attachment_ids) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<void> {
    auto tx = db::Transaction::begin(conn);
    if (!tx) return fail(db_error(tx.error()));
    // Read once before both updates, so that logs and attachments marked together carry the same
    // time.
    const std::string now = timefmt::local_db_time();
    // Either list may be empty; its table is then left alone, and no UPDATE with an empty id list
    // is built.
    if (!activity_log_ids.empty()) {
      if (auto r = stamp(conn, ParsedTable::ActivityLogs, activity_log_ids, now); !r) return fail(db_error(r.error()));
    }
    if (!attachment_ids.empty()) {
      if (auto r = stamp(conn, ParsedTable::Attachments, attachment_ids, now); !r) return fail(db_error(r.error()));
    }
    if (auto c = tx->commit(); !c) return fail(db_error(c.error()));
    return {};
  });
}

// Each handler reads its arguments before it asks for the pool, so a call refused for its
// arguments does not touch the database. Errors of the pool and of the queries go back through
// reject or reply_with.
void register_crm_parsing_commands(Catalogue& catalogue) {
  catalogue.add("count_unparsed_items", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto entity_type = call.args.required<std::string>("entityType");
    auto entity_id = call.args.required<std::int64_t>("entityId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(count_unparsed_items(*pool, entity_type, entity_id));
  });
  catalogue.add("get_unparsed_activity_logs", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto entity_type = call.args.required<std::string>("entityType");
    auto entity_id = call.args.required<std::int64_t>("entityId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto entries = get_unparsed_activity_logs(*pool, entity_type, entity_id);
    if (!entries) return reject(entries.error());
    ojson out = ojson::array();
    for (const auto& e : *entries) out.push_back(to_json(e));
    return nlohmann::json(out);
  });
  catalogue.add("get_unparsed_attachments", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto entity_type = call.args.required<std::string>("entityType");
    auto entity_id = call.args.required<std::int64_t>("entityId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    // Selects by the same conditions as the attachment half of count_unparsed_items, with the
    // columns attachment_records reads; the two must change together.
    auto records = with_pool_connection(*pool, [&](db::Connection& conn) -> AppResult<std::vector<AttachmentRecord>> {
      auto st = conn.prepare(fmt::format(
          "SELECT {} FROM attachments WHERE entity_type = ? AND entity_id = ? AND parsed_at IS NULL "
          "AND file_type {} ORDER BY created_at ASC",
          kAttachmentRecordColumns, PARSE_READABLE_FILE_TYPES));
      if (!st) return fail(db_error(st.error()));
      st->bind_all(entity_type, entity_id);
      return attachment_records(*st);
    });
    if (!records) return reject(records.error());
    return nlohmann::json(to_json(*records));
  });

  // Makes the handler for one table, so that both single-mark commands share one body. The handler
  // captures the table by value because it is called after this registration has returned.
  auto single = [](ParsedTable table) {
    return [table](CommandCall& call) -> CommandOutcome {
      auto id = call.args.required<std::int64_t>("id");
      auto parsed_at = call.args.required<std::string>("parsedAt");
      // The time is stored as the text the page sends: its length is checked here, its format is
      // not.
      if (text_bounds::over(parsed_at, text_bounds::kShortChars))
        return reject(text_bounds::too_long("解析时间", text_bounds::kShortChars));
      auto pool = get_pool(call.shared_pool());
      if (!pool) return reject(pool.error());
      return reply_with(mark_parsed(*pool, table, id, parsed_at));
    };
  };
  catalogue.add("mark_activity_log_parsed", CommandKind::Task, single(ParsedTable::ActivityLogs));
  catalogue.add("mark_attachment_parsed", CommandKind::Task, single(ParsedTable::Attachments));

  // The list counterpart of the handler above: the ids are bounded by kParsedMarks as they are
  // read, and one time applies to the whole list.
  auto batch = [](ParsedTable table) {
    return [table](CommandCall& call) -> CommandOutcome {
      auto ids = call.args.required_list<std::int64_t>("ids", list_bounds::kParsedMarks);
      auto parsed_at = call.args.required<std::string>("parsedAt");
      if (text_bounds::over(parsed_at, text_bounds::kShortChars))
        return reject(text_bounds::too_long("解析时间", text_bounds::kShortChars));
      // Nothing to mark is a success with a null reply, and no pool is needed. The check comes
      // after the one on the time, so an overlong time is refused even with an empty list.
      if (ids.empty()) return nlohmann::json(nullptr);
      auto pool = get_pool(call.shared_pool());
      if (!pool) return reject(pool.error());
      return reply_with(mark_parsed_batch(*pool, table, ids, parsed_at));
    };
  };
  catalogue.add("mark_activity_logs_parsed_batch", CommandKind::Task, batch(ParsedTable::ActivityLogs));
  catalogue.add("mark_attachments_parsed_batch", CommandKind::Task, batch(ParsedTable::Attachments));

  // Takes no parsedAt argument, because mark_all_parsed sets the time itself.
  catalogue.add("mark_all_parsed_batch", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto activity_log_ids = call.args.required_list<std::int64_t>("activityLogIds", list_bounds::kParsedMarks);
    auto attachment_ids = call.args.required_list<std::int64_t>("attachmentIds", list_bounds::kParsedMarks);
    // Only two empty lists end the call here; with one of them filled, mark_all_parsed skips the
    // empty one.
    if (activity_log_ids.empty() && attachment_ids.empty()) return nlohmann::json(nullptr);
    // Each list was bounded on its own when read; this limits their sum, since two lists that each
    // pass can be too many for one transaction together. A sum equal to the limit is accepted.
    if (activity_log_ids.size() + attachment_ids.size() > kMarkAllBatchLimit)
      return reject(AppError::unknown("批量标记数量不能超过 500 条"));
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(mark_all_parsed(*pool, activity_log_ids, attachment_ids));
  });
}

}  // namespace corvalen
