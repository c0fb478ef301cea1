/*
 * Keeps member folders and their links in the database: folders and member_folders are written
 * here, while members is read for checks and counts. The data functions take a pool handle, run
 * their SQL on a connection borrowed through with_pool_connection and turn database failures into
 * AppError values. The command handlers at the end read the arguments, check a folder name where
 * one is given, get the pool and pass the result back as the reply. No state is kept in memory
 * between calls, so folder counts are computed from the links at each listing.
 */
#include "commands/crm/crm_files.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/account_db.hpp"
#include "commands/catalogue.hpp"
#include "commands/list_bounds.hpp"
#include "commands/text_bounds.hpp"
#include "db/sql_text.hpp"
#include "utils/crypto.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

using ojson = nlohmann::ordered_json;

// Compared from the first character on, so "__smart__a" is refused while "a__smart__" passes.
constexpr std::string_view kSmartPrefix = "__smart__";
// Shared by rename, delete and add, so that a missing folder reads the same in all three.
constexpr const char* kFolderMissing = "收藏夹不存在";

AppError db_error(const std::string& m) { return AppError::database(m); }

// Whether an existence query answers yes; a failing query counts as no.
template <typename... Args>
bool exists(db::Connection& conn, std::string_view sql, const Args&... args) {
  // r tells whether the query ran, *r whether it gave a row, and **r is the value; each test
  // guards the dereference after it, so their order matters.
  auto r = conn.query_int(sql, args...);
  return r && *r && **r != 0;
}

}  // namespace

// The keys are built in a fixed order, but the handlers convert the object to nlohmann::json,
// whose default map sorts them: the reply carries count, id, name, parentId.
nlohmann::ordered_json folder_json(const Folder& f) {
  ojson o;
  o["id"] = f.id;
  o["name"] = f.name;
  o["count"] = f.count;
  // Both arms are wrapped in ojson because a conditional expression needs one common type; a
  // top-level folder keeps the key, with null as its value.
  o["parentId"] = f.parent_id ? ojson(*f.parent_id) : ojson(nullptr);
  return o;
}

// create_folder and rename_folder do not call this themselves; their handlers do so first, and a
// new caller has to do the same.
AppResult<void> validate_folder_name(std::string_view name) {
  // Counts characters rather than bytes: "收藏" has length 2 although UTF-8 stores it in 6 bytes.
  std::size_t length = text::char_count(name);
  if (length < 1 || length > text_bounds::kFolderNameChars)
    return fail(AppError::unknown(fmt::format("收藏夹名称长度须在 1-{} 字符之间", text_bounds::kFolderNameChars)));
  if (name.starts_with(kSmartPrefix)) return fail(AppError::unknown("收藏夹名称不能以 __smart__ 开头"));
  // Decoded code points are needed here because a C1 control takes two bytes in UTF-8 and would be
  // missed by a test of single bytes.
  for (char32_t c : text::code_points(name)) {
    if (text::is_control(c)) return fail(AppError::unknown("收藏夹名称不能包含控制字符"));
  }
  return {};
}

AppResult<std::vector<Folder>> list_folders(const db::PoolHandle& pool, std::optional<std::int64_t> owner) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<std::vector<Folder>> {
    // The LEFT JOIN keeps folders without links, and COUNT(mf.member_id) skips their NULL, giving
    // 0. The owner condition has to stay in the ON part: in a WHERE it would drop the folders
    // holding none of that matchmaker's clients. For a folder linked to members 1, 2 and 3, of
    // which only 1 is the owner's, the count is 1. create_folder writes sort_order 0, so among
    // such folders created_at decides.
    auto st = conn.prepare(fmt::format(
        "SELECT f.id, f.name, COUNT(mf.member_id) AS count, f.parent_id FROM folders f "
        "LEFT JOIN member_folders mf ON mf.folder_id = f.id{} GROUP BY f.id, f.name, f.parent_id "
        "ORDER BY f.sort_order, f.created_at",
        owner ? " AND mf.member_id IN (SELECT id FROM members WHERE matchmaker_id = ?)" : ""));
    if (!st) return fail(db_error(st.error()));
    // The placeholder is in the text only when owner is set, so the bind depends on the same
    // condition.
    if (owner) st->bind(1, *owner);
    std::vector<Folder> out;
    for (;;) {
      // A step ends in an error, in no further row, or in a row to read; the error test comes
      // first because the next line dereferences the result. The other read loops follow the same
      // pattern.
      auto row = st->step();
      if (!row) return fail(db_error(row.error()));
      if (!*row) break;
      // Folder is filled by position, so the selected columns must stay in the order of its
      // fields.
      out.push_back(Folder{st->get_text(0), st->get_text(1), st->get_int(2), st->get_opt_text(3)});
    }
    return out;
  });
}

AppResult<Folder> create_folder(const db::PoolHandle& pool, const std::string& name,
                                const std::optional<std::string>& parent_id) {
  // Making the id here lets the finished folder be returned without reading the row back; the
  // count of 0 holds because nothing can be linked to a new id yet.
  Folder folder{crypto::uuid_v4(), name, 0, parent_id};
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<Folder> {
    auto r = conn.execute(
        "INSERT INTO folders (id, name, parent_id, sort_order, created_at) VALUES (?, ?, ?, 0, datetime('now'))",
        folder.id, folder.name, folder.parent_id);
    if (!r) return fail(db_error(r.error()));
    return folder;
  });
}

AppResult<void> rename_folder(const db::PoolHandle& pool, const std::string& id, const std::string& name) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<void> {
    auto r = conn.execute("UPDATE folders SET name = ? WHERE id = ?", name, id);
    if (!r) return fail(db_error(r.error()));
    // SQLite counts a matched row as changed even when the new name equals the old one, so 0 means
    // that no folder has this id.
    if (conn.changes() == 0) return fail(AppError::unknown(kFolderMissing));
    return {};
  });
}

AppResult<void> delete_folder(const db::PoolHandle& pool, const std::string& id) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<void> {
    // One transaction, so that a failed delete never leaves the children re-parented.
    auto tx = db::Transaction::begin(conn);
    if (!tx) return fail(db_error(tx.error()));
    // Touches direct children only: with A holding B and B holding C, deleting A moves B to the
    // top level and leaves C under B.
    if (auto r = conn.execute("UPDATE folders SET parent_id = NULL WHERE parent_id = ?", id); !r)
      return fail(db_error(r.error()));
    if (auto r = conn.execute("DELETE FROM folders WHERE id = ?", id); !r) return fail(db_error(r.error()));
    // Has to follow the DELETE directly, since changes() reports the latest statement and the
    // UPDATE before it may have changed rows too. Returning here skips the commit, so the
    // re-parenting is not kept.
    if (conn.changes() == 0) return fail(AppError::unknown(kFolderMissing));
    if (auto c = tx->commit(); !c) return fail(db_error(c.error()));
    return {};
  });
}

AppResult<void> add_member_to_folder(const db::PoolHandle& pool, std::int64_t member_id, const std::string& folder_id) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<void> {
    // The two lookups run before the insert to give a specific reason; when both ids are unknown,
    // the folder is the one reported.
    if (!exists(conn, "SELECT COUNT(*) > 0 FROM folders WHERE id = ?", folder_id))
      return fail(AppError::unknown(kFolderMissing));
    if (!exists(conn, "SELECT COUNT(*) > 0 FROM members WHERE id = ?", member_id))
      return fail(AppError::unknown("客户不存在"));
    // For a repeated link OR IGNORE keeps the existing row, so the link also keeps its place in
    // the created_at order used by the readers below.
    auto r = conn.execute("INSERT OR IGNORE INTO member_folders (member_id, folder_id) VALUES (?, ?)", member_id,
                          folder_id);
    if (!r) return fail(db_error(r.error()));
    return {};
  });
}

AppResult<void> remove_member_from_folder(const db::PoolHandle& pool, std::int64_t member_id,
                                          const std::string& folder_id) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<void> {
    // The number of deleted rows is not checked, so removing a link that does not exist succeeds,
    // unlike renaming or deleting an unknown folder.
    auto r = conn.execute("DELETE FROM member_folders WHERE member_id = ? AND folder_id = ?", member_id, folder_id);
    if (!r) return fail(db_error(r.error()));
    return {};
  });
}

AppResult<std::vector<std::string>> get_member_folders(const db::PoolHandle& pool, std::int64_t member_id) {
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<std::vector<std::string>> {
    auto st = conn.prepare("SELECT folder_id FROM member_folders WHERE member_id = ? ORDER BY created_at");
    if (!st) return fail(db_error(st.error()));
    // An unknown member id simply matches no row and gives an empty list, not an error.
    st->bind_all(member_id);
    std::vector<std::string> out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(db_error(row.error()));
      if (!*row) break;
      out.push_back(st->get_text(0));
    }
    return out;
  });
}

AppResult<std::vector<std::pair<std::int64_t, std::string>>> list_member_folders_batch(
    const db::PoolHandle& pool, const std::vector<std::int64_t>& member_ids) {
  using Pairs = std::vector<std::pair<std::int64_t, std::string>>;
  return with_pool_connection(pool, [&](db::Connection& conn) -> AppResult<Pairs> {
    // Rows are sorted by link time across all requested members, so the pairs of one member need
    // not be adjacent and the receiver has to group them by id. An id given twice does not double
    // its pairs, because IN only tests membership.
    auto st = conn.prepare("SELECT member_id, folder_id FROM member_folders WHERE member_id IN (" +
                           db::sql_placeholders(member_ids.size(), ",") + ") ORDER BY created_at");
    if (!st) return fail(db_error(st.error()));
    // SQL parameters are numbered from 1: for the ids {5, 9}, 5 goes to parameter 1 and 9 to
    // parameter 2.
    for (std::size_t i = 0; i < member_ids.size(); ++i) st->bind(static_cast<int>(i + 1), member_ids[i]);
    Pairs out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(db_error(row.error()));
      if (!*row) break;
      out.emplace_back(st->get_int(0), st->get_text(1));
    }
    return out;
  });
}

void register_crm_files_commands(Catalogue& catalogue) {
  catalogue.add("list_folders", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    (void)call.args.optional<std::int64_t>("matchmakerId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    // No owner is passed, so the counts cover the linked members of every matchmaker; the
    // matchmakerId argument read above has no effect on them.
    auto folders = list_folders(*pool);
    if (!folders) return reject(folders.error());
    ojson out = ojson::array();
    for (const auto& f : *folders) out.push_back(folder_json(f));
    return nlohmann::json(out);
  });
  catalogue.add("create_folder", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto name = call.args.required<std::string>("name");
    auto parent_id = call.args.optional<std::string>("parentId");
    (void)call.args.optional<std::int64_t>("matchmakerId");
    // Checked before the pool is fetched, so a refused name costs no database work.
    if (auto v = validate_folder_name(name); !v) return reject(v.error());
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto folder = create_folder(*pool, name, parent_id);
    if (!folder) return reject(folder.error());
    return nlohmann::json(folder_json(*folder));
  });
  catalogue.add("rename_folder", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto id = call.args.required<std::string>("id");
    auto name = call.args.required<std::string>("name");
    if (auto v = validate_folder_name(name); !v) return reject(v.error());
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(rename_folder(*pool, id, name));
  });
  catalogue.add("delete_folder", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto id = call.args.required<std::string>("id");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(delete_folder(*pool, id));
  });
  catalogue.add("add_member_to_folder", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto member_id = call.args.required<std::int64_t>("memberId");
    auto folder_id = call.args.required<std::string>("folderId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(add_member_to_folder(*pool, member_id, folder_id));
  });
  catalogue.add("remove_member_from_folder", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto member_id = call.args.required<std::int64_t>("memberId");
    auto folder_id = call.args.required<std::string>("folderId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(remove_member_from_folder(*pool, member_id, folder_id));
  });
  catalogue.add("get_member_folders", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto member_id = call.args.required<std::int64_t>("memberId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    return reply_with(get_member_folders(*pool, member_id));
  });
  catalogue.add("list_member_folders_batch", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto member_ids = call.args.required_list<std::int64_t>("memberIds", list_bounds::kListedMembers);
    // Answers an empty request without a connection and keeps an IN clause with no placeholders
    // from being built.
    if (member_ids.empty()) return nlohmann::json::array();
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto pairs = list_member_folders_batch(*pool, member_ids);
    if (!pairs) return reject(pairs.error());
    nlohmann::json out = nlohmann::json::array();
    // Pairs go out as positional arrays, for example [[12,"x"],[12,"y"]] for one member in two
    // folders.
    for (const auto& [member, folder] : *pairs) out.push_back(nlohmann::json::array({member, folder}));
    return out;
  });
}

}  // namespace corvalen
