// A hostile backup's database, restored the way the application restores one: the database an
// import found in a backup is checked and sealed for account 7 beside its marker (stage_restore),
// the next login's swap puts it at the account's path (swap_in_restore), the pool opens on it and
// runs every migration, the sync state a restore must not take back and the mark of the restored
// contacts are written, and the row readers of the page read it through the dispatcher: the
// members, a member, the work orders and one in detail, the timeline, the pending applications and
// the settings. Then the restore is finished as after a login (or undone when the migrations
// refused the file). No crash, no hang; a refusal is a kind, never a handler that threw.
// The input's first byte chooses the database: even, the rest of the input is the file's bytes;
// odd, the rest is SQL that changes a database of the current schema with a few rows of each kind,
// as its owner could change it before the backup (a file of the current schema is larger than
// the fuzzer's inputs, and only such a file gets past the migrations quickly to the readers).
// The data folder's restore files and the account's database are removed before each input, so no
// input meets what an earlier one left.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "commands/backup/restore_file.hpp"
#include "commands/cloud_salt/restored_contacts.hpp"
#include "db/migrations.hpp"
#include "db/sqlite.hpp"
#include "domain/identity.hpp"
#include "fuzz_support.hpp"
#include "runtime/task_owner.hpp"

namespace backup = corvalen::backup;
namespace db = corvalen::db;
namespace fs = std::filesystem;
namespace fuzz = corvalen::fuzz;
using nlohmann::json;

namespace {

constexpr std::int64_t kAccount = 7;

// The readers of the page, each with arguments that name rows a restored database may hold.
const std::pair<const char*, const char*> kReaders[] = {
    {"get_members", R"({"filter":{},"page":1,"pageSize":50,"matchmakerId":7})"},
    {"get_member_by_id", R"({"id":1,"matchmakerId":7})"},
    {"get_work_orders", "{}"},
    {"get_match_work_order_detail", R"({"workOrderId":1})"},
    {"get_entity_timeline", R"({"entityType":"member","entityId":1})"},
    {"get_pending_applications", R"({"matchmakerId":7})"},
    {"get_settings", "{}"},
};

// The rows of the current database the SQL inputs change.
constexpr const char* kRows =
    "INSERT INTO matchmakers (id, name, role, status) VALUES (7, '王主管', '管理员', '在职'), (8, '李红娘', '红娘', '在职');"
    "INSERT INTO members (id, matchmaker_id, name, gender, birth_date, current_residence, phone_hash) VALUES "
    "(1, 7, '张女士', 'female', '1994-05-03', '杭州', 'h1'), (2, 8, '陈先生', 'male', '1990-11-20', NULL, NULL);"
    "INSERT INTO match_work_orders (id, batch_id, initiator_member_id, target_member_id, ai_match_score, "
    "owner_matchmaker_id, work_order_uid) VALUES (1, 'b-1', 1, 2, 87.5, 7, 'w-1');"
    "INSERT INTO match_applications (req_type, initiator_client_id, target_client_id, from_matchmaker_id, "
    "to_matchmaker_id) VALUES ('collaboration', 2, 1, 8, 7);"
    "INSERT INTO activity_logs (entity_type, entity_id, action_type, content, metadata) VALUES "
    "('member', 1, 'note', '初次见面', '{\"a\":1}'), ('member', 1, 'edit', NULL, NULL);"
    "INSERT INTO settings (key, value) VALUES ('theme', 'dark'), ('poster_brand_name', '红线');";

// Work the input's own SQL may do: a loop there would stop the target, not the restore.
constexpr int kSqlSteps = 200000;

db::Connection& current_database() {
  static db::Connection* conn = [] {
    auto c = db::Connection::open_memory();
    if (!c || !db::run_migrations(*c) || !c->exec(kRows)) std::abort();
    return new db::Connection(std::move(*c));
  }();
  return *conn;
}

// The current database changed by `sql` (its statements run until the first that fails), as the
// bytes of its file.
std::vector<std::uint8_t> changed_database(std::string_view sql) {
  auto work = db::Connection::open_memory();
  if (!work) std::abort();
  fuzz::restore_database(*work, current_database());
  int steps = 0;
  sqlite3_progress_handler(
      work->handle(), 100, [](void* n) { return ++*static_cast<int*>(n) > kSqlSteps / 100 ? 1 : 0; }, &steps);
  (void)sqlite3_exec(work->handle(), std::string(sql).c_str(), nullptr, nullptr, nullptr);
  sqlite3_progress_handler(work->handle(), 0, nullptr, nullptr);
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(work->handle(), "main", &size, 0);
  std::vector<std::uint8_t> file(bytes, bytes + (bytes ? size : 0));
  sqlite3_free(bytes);
  return file;
}

struct Harness {
  fuzz::LoggedInApp& session = fuzz::logged_in_app(kAccount);
  const fs::path& data = session.data;
  const fs::path& plain = session.database;
};

Harness& harness() {
  static Harness h;
  return h;
}

// The account's database with its side files, and what a restore leaves in the data folder.
void clear_files(const Harness& h) {
  std::error_code ec;
  for (const fs::path& p : {h.plain, fs::path(h.plain.string() + "-wal"), fs::path(h.plain.string() + "-shm")})
    fs::remove(p, ec);
  for (const auto& entry : fs::directory_iterator(h.plain.parent_path(), ec))
    if (entry.path().filename().string().starts_with(h.plain.filename().string())) fs::remove(entry.path(), ec);
  for (std::string_view name : {backup::kRestoreFileName, backup::kRestoreSealedName, backup::kRestoreMarkerName})
    fs::remove(h.data / name, ec);
}

void read_rows(Harness& h) {
  for (const auto& [command, args] : kReaders) {
    auto reply = fuzz::run_command(h.session.app, command, json::parse(args));
    if (fuzz::handler_threw(reply)) {
      std::fprintf(stderr, "fuzz_restore_hostile_db: %s threw: %s\n", command, reply.value.dump().c_str());
      std::abort();
    }
  }
}

}  // namespace

// PBKDF2 runs one round: the readers derive the field keys of the accounts a restored file names.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::stretch_keys_one_round();
  (void)harness();
  (void)current_database();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<std::uint8_t> file = data[0] % 2 == 0 ? std::vector<std::uint8_t>(data + 1, data + size)
                                                           : changed_database(fuzz::as_text(data + 1, size - 1));
  Harness& h = harness();
  clear_files(h);
  if (!backup::stage_restore(h.data, corvalen::crypto::ByteView(file.data(), file.size()), kAccount)) return 0;
  auto restore = backup::swap_in_restore(h.data, h.plain, kAccount);
  if (restore.state != backup::PendingRestore::State::Swapped) {
    // A file the import staged a moment ago is this account's and opens.
    std::fprintf(stderr, "fuzz_restore_hostile_db: the staged file was not swapped in: %s\n", restore.message.c_str());
    std::abort();
  }
  auto pool = db::DbPool::open(h.plain);
  if (!pool) {
    backup::undo_restore(h.data, h.plain);
    return 0;
  }
  if (!db::run_migrations(*pool) || !backup::carry_sync_state(*pool, kAccount, restore.kept)) {
    (*pool)->close_and_wait();
    backup::undo_restore(h.data, h.plain);
    return 0;
  }
  (void)corvalen::mark_restored_contacts_pending(*pool);
  h.session.app.shared_pool->replace(*pool, kAccount);
  corvalen::set_verified_identity({kAccount, "admin"});
  read_rows(h);
  if (!corvalen::runtime::account_tasks().wait_idle(std::chrono::seconds(20))) {
    std::fprintf(stderr, "fuzz_restore_hostile_db: a reader left account work running\n");
    std::abort();
  }
  (void)h.session.app.shared_pool->take();
  (*pool)->close_and_wait();
  backup::finish_restore(h.data, h.plain);
  fuzz::wait_for_command_workers();
  return 0;
}
