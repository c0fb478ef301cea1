#include "commands/backup/restore_file.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "db/migrations.hpp"
#include "db/sqlite.hpp"
#include "platform/file_system.hpp"
#include "sync/commands/restore_backfill.hpp"
#include "sync/event_subscriber/pull_round.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"
#include "utils/text.hpp"

namespace corvalen::backup {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "corvalen::commands::backup";

// The old plain files of the account, each with the name it waits under during a swap.
constexpr std::pair<const char*, const char*> kAsideNames[] = {
    {"db", "db.pre-restore"}, {"db-wal", "db-wal.pre-restore"}, {"db-shm", "db-shm.pre-restore"}};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

using Trigger = std::pair<std::string, std::string>;  // its name and its text as SQLite keeps it

// None when the schema cannot be read.
std::optional<std::set<Trigger>> triggers_of(sqlite3* db) {
  std::set<Trigger> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger'", -1, &st, nullptr) != SQLITE_OK)
    return std::nullopt;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto text = [&](int i) {
      const auto* t = sqlite3_column_text(st, i);
      return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    out.emplace(text(0), text(1));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return std::nullopt;
  return out;
}

// Every trigger a version of this program ever left in an account database: the migrations run one
// by one on an empty database, the triggers gathered after each (a later one may drop or replace
// an earlier one that older backups still carry). Worked out once per process.
const std::set<Trigger>& own_triggers() {
  static const std::set<Trigger> own = [] {
    std::set<Trigger> all;
    auto conn = db::Connection::open_memory();
    if (!conn) return all;
    const auto& list = db::embedded_migrations();
    for (std::size_t n = 1; n <= list.size(); ++n) {
      if (!db::run_migrations(*conn, std::span(list).first(n))) break;
      if (auto triggers = triggers_of(conn->handle())) all.merge(*triggers);
    }
    return all;
  }();
  return own;
}

// The first trigger of `db` that no version of this program creates, by name, or one of its names
// with another text. Such a trigger would run the backup's own statements inside the migrations
// and the login's writes, however long they take.
// A schema that cannot be read is a fault of its own.
std::optional<std::string> trigger_fault(sqlite3* db) {
  auto triggers = triggers_of(db);
  if (!triggers) return fmt::format("无法读取触发器: {}", sqlite3_errmsg(db));
  for (const auto& trigger : *triggers)
    if (!own_triggers().contains(trigger)) return fmt::format("含有本程序不会创建的触发器 {}", trigger.first);
  return std::nullopt;
}

}  // namespace

// A copy taken from a database in WAL mode says so in bytes 18 and 19 of its header, which an
// in-memory database cannot open; those two bytes are set to the rollback form (what
// "PRAGMA journal_mode=DELETE" writes), and the pool turns WAL on again.
std::optional<std::string> restore_database_fault(std::span<std::uint8_t> db) {
  if (db.size() < 100 || std::memcmp(db.data(), "SQLite format 3", 16) != 0) return "不是 SQLite 数据库";
  for (std::size_t i : {std::size_t{18}, std::size_t{19}}) {
    if (db[i] == 2) db[i] = 1;
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(raw);
    return "无法打开内存数据库";
  }
  std::unique_ptr<sqlite3, SqliteCloser> handle(raw);
  int rc = sqlite3_deserialize(raw, "main", db.data(), static_cast<sqlite3_int64>(db.size()),
                               static_cast<sqlite3_int64>(db.size()), SQLITE_DESERIALIZE_READONLY);
  if (rc != SQLITE_OK) return std::string(sqlite3_errmsg(raw));
  auto first_text = [&](const char* sql) -> std::optional<std::string> {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, sql, -1, &st, nullptr) != SQLITE_OK) return std::nullopt;
    std::optional<std::string> out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  };
  auto check = first_text("PRAGMA quick_check");
  if (!check) return std::string(sqlite3_errmsg(raw));
  if (*check != "ok") return *check;
  if (!first_text("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'members'")) return "缺少 members 表";
  if (auto fault = trigger_fault(raw)) return *fault;
  return std::nullopt;
}

std::optional<std::int64_t> parse_restore_marker(std::string_view content) {
  std::string_view digits = text::trim(content);
  std::int64_t id = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || err != std::errc{} || end != digits.data() + digits.size() || id <= 0) return std::nullopt;
  return id;
}

namespace {

std::optional<std::int64_t> marked_account(const fs::path& marker) {
  std::error_code ec;
  if (!fs::is_regular_file(marker, ec) || fs::file_size(marker, ec) > 64) return std::nullopt;
  auto bytes = platform::real_file_system().read_all(marker);
  if (!bytes) return std::nullopt;
  return parse_restore_marker(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

void drop_restore_files(const fs::path& data_dir) {
  for (auto name : {kRestoreSealedName, kRestoreMarkerName, kRestoreFileName}) remove_quietly(data_dir / name);
}

// Moves the account's plain files aside; on a failure puts back what moved and names the cause.
std::optional<std::string> move_old_aside(const fs::path& plain) {
  for (const auto& [from, to] : kAsideNames) remove_quietly(db_side_file(plain, to));
  std::size_t moved = 0;
  for (const auto& [from, to] : kAsideNames) {
    std::error_code ec;
    const fs::path source = db_side_file(plain, from);
    if (!fs::exists(source, ec)) {
      ++moved;
      continue;
    }
    fs::rename(source, db_side_file(plain, to), ec);
    if (ec) {
      for (std::size_t i = 0; i < moved; ++i) {
        std::error_code back;
        fs::rename(db_side_file(plain, kAsideNames[i].second), db_side_file(plain, kAsideNames[i].first), back);
      }
      return ec.message();
    }
    ++moved;
  }
  return std::nullopt;
}

void put_old_back(const fs::path& plain) {
  for (const auto& [from, to] : kAsideNames) {
    std::error_code ec;
    if (fs::exists(db_side_file(plain, to), ec)) fs::rename(db_side_file(plain, to), db_side_file(plain, from), ec);
    if (ec) log::error(kTarget, "[备份恢复] 无法放回原数据库文件 {}: {}", db_side_file(plain, to).string(), ec.message());
  }
}

PendingRestore outcome(PendingRestore::State state, std::string message) {
  log::warn(kTarget, "[备份恢复] {}", message);
  return {state, std::move(message), std::nullopt};
}

}  // namespace

std::optional<KeptSyncState> read_kept_sync_state(const fs::path& plain, std::int64_t account_id) {
  std::error_code ec;
  // Opening a missing file would create an empty database.
  if (!fs::is_regular_file(plain, ec)) return std::nullopt;
  auto conn = db::Connection::open(plain);
  if (!conn) {
    log::warn(kTarget, "[备份恢复] 无法打开将被替换的数据库读取同步时钟: {}", conn.error());
    return std::nullopt;
  }
  KeptSyncState kept;
  {
    auto st = conn->prepare(
        "SELECT lamport_clock, key_version, key_rotation_at, ephemeral_key_created_at FROM sync_metadata "
        "WHERE matchmaker_id = ?");
    if (!st) {
      log::warn(kTarget, "[备份恢复] 读取将被替换的数据库的同步时钟失败: {}", st.error());
      return std::nullopt;
    }
    st->bind_all(account_id);
    auto row = st->step();
    if (!row) {
      log::warn(kTarget, "[备份恢复] 读取将被替换的数据库的同步时钟失败: {}", row.error());
      return std::nullopt;
    }
    if (*row) {
      kept.lamport_clock = st->get_int(0);
      kept.keys = KeptSyncState::Keys{st->get_int(1), st->get_opt_text(2), st->get_opt_text(3)};
    }
  }
  // A version of a record may be ahead of the clock: a local edit raises the clock past it only
  // when it is made. A database without the table (older than it) has only the clock.
  if (auto seen = conn->query_int("SELECT MAX(lamport) FROM sync_record_versions"); seen && *seen)
    kept.lamport_clock = std::max(kept.lamport_clock, **seen);
  return kept;
}

std::expected<void, std::string> carry_sync_state(const db::PoolHandle& pool, std::int64_t account_id,
                                                  const std::optional<KeptSyncState>& kept) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  db::Connection& c = **conn;
  auto tx = db::Transaction::begin(c, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  if (kept) {
    auto raised = c.execute(
        "INSERT INTO sync_metadata (matchmaker_id, lamport_clock) VALUES (?, ?) "
        "ON CONFLICT(matchmaker_id) DO UPDATE SET lamport_clock = MAX(sync_metadata.lamport_clock, excluded.lamport_clock)",
        account_id, kept->lamport_clock);
    if (!raised) return std::unexpected(raised.error());
    if (kept->keys) {
      auto keys = c.execute(
          "UPDATE sync_metadata SET key_version = ?, key_rotation_at = ?, ephemeral_key_created_at = ? "
          "WHERE matchmaker_id = ?",
          kept->keys->key_version, kept->keys->key_rotation_at, kept->keys->ephemeral_key_created_at, account_id);
      if (!keys) return std::unexpected(keys.error());
    }
  }
  auto owed = c.execute(
      "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      sync::kRestoreHistoryPullKey, timefmt::rfc3339_utc_seconds());
  if (!owed) return std::unexpected(owed.error());
  // The colleagues hold what this account changed after the backup on their clients and work
  // orders, which the history does not bring back: the first round asks them for it.
  auto asked = c.execute(
      "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      kRestoreRequestOwedKey, std::to_string(new_restore_generation()));
  if (!asked) return std::unexpected(asked.error());
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  if (kept) log::info(kTarget, "[备份恢复] 同步时钟不低于替换前的 {}，首轮同步将从云端补拉全部历史事件", kept->lamport_clock);
  else log::warn(kTarget, "[备份恢复] 没有可读的原数据库，同步时钟取自备份；首轮同步将从云端补拉全部历史事件");
  return {};
}

AppResult<void> stage_restore(const fs::path& data_dir, crypto::ByteView plain, std::int64_t account_id) {
  // One buffer for the check and the sealing: room for the header, the database, room for the tag.
  // (The bound keeps the sum of the three from wrapping, as the compiler wants to see.)
  if (plain.size() > std::numeric_limits<std::size_t>::max() / 2) {
    return fail(AppError::unknown("备份内容过大，未写入恢复文件"));
  }
  crypto::SecretBytes buffer(crypto::Bytes(crypto::kSealedHeaderSize + plain.size() + crypto::kAeadTagSize));
  std::copy(plain.begin(), plain.end(), buffer.bytes().begin() + crypto::kSealedHeaderSize);
  auto body = std::span(buffer.bytes()).subspan(crypto::kSealedHeaderSize, plain.size());
  if (auto fault = restore_database_fault(body)) {
    return fail(AppError::unknown(fmt::format("备份内容不是有效的数据库，未写入恢复文件: {}", *fault)));
  }
  // A plain restore file of an earlier version, or of an interrupted login, has no use any more.
  remove_quietly(data_dir / kRestoreFileName);
  remove_quietly(data_dir / kRestoreMarkerName);
  if (auto sealed = crypto::seal_database_to_file(buffer.bytes(), data_dir / kRestoreSealedName, account_id); !sealed) {
    return fail(AppError::io(fmt::format("写入恢复文件失败: {}", sealed.error())));
  }
  const std::string id = std::to_string(account_id);
  if (auto ec = platform::replace_file(platform::real_file_system(), data_dir / kRestoreMarkerName, crypto::as_bytes(id))) {
    remove_quietly(data_dir / kRestoreSealedName);
    return fail(AppError::io(fmt::format("写入恢复文件失败: {}", ec.message())));
  }
  log::info(kTarget, "[备份恢复] 恢复文件已加密保存，账号 {} 下次登录时替换数据库", account_id);
  return {};
}

AppResult<void> stage_restore_file(const fs::path& data_dir, std::int64_t account_id) {
  const fs::path plain = data_dir / kRestoreFileName;
  auto bytes = platform::real_file_system().read_all(plain);
  remove_quietly(plain);
  if (!bytes) return fail(AppError::io(fmt::format("写入恢复文件失败: {}", bytes.error().message())));
  auto staged = stage_restore(data_dir, crypto::ByteView(bytes->data(), bytes->size()), account_id);
  crypto::wipe(bytes->data(), bytes->size());
  return staged;
}

PendingRestore swap_in_restore(const fs::path& data_dir, const fs::path& plain, std::int64_t account_id,
                               crypto::SealingContext ctx) {
  using State = PendingRestore::State;
  const fs::path sealed = data_dir / kRestoreSealedName;
  const fs::path marker = data_dir / kRestoreMarkerName;
  const fs::path restored = data_dir / kRestoreFileName;
  std::error_code ec;
  if (!fs::exists(sealed, ec)) {
    if (!fs::exists(restored, ec)) {
      remove_quietly(marker);
      return {};
    }
    drop_restore_files(data_dir);
    return outcome(State::Refused, "发现未标明账号的明文恢复文件，已删除，当前数据库未被替换。请重新导入备份。");
  }
  // A plain file beside the sealed one was left by a login that ended mid-swap; it is opened again.
  remove_quietly(restored);
  auto owner = marked_account(marker);
  if (!owner) {
    drop_restore_files(data_dir);
    return outcome(State::Refused, "恢复文件缺少导入账号的标记，无法确认属于哪个账号，已删除，当前数据库未被替换。请重新导入备份。");
  }
  if (*owner != account_id) {
    return outcome(State::Kept, fmt::format("恢复文件由账号 {} 导入，不会用于当前账号 {}，当前数据库未被替换。请用导入它的账号登录以完成恢复。",
                                            *owner, account_id));
  }
  auto opened = crypto::decrypt_database_file(sealed, account_id, ctx);
  if (!opened) {
    if (opened.error().kind == crypto::OpenError::Kind::Damaged) {
      drop_restore_files(data_dir);
      return outcome(State::Refused, fmt::format("恢复文件已损坏，已删除，当前数据库未被替换。请重新导入备份。\n错误: {}",
                                                 opened.error().message));
    }
    remove_quietly(restored);
    return outcome(State::Kept, fmt::format("恢复文件暂时无法打开，当前数据库未被替换，下次登录时再试。\n错误: {}",
                                            opened.error().message));
  }
  // The staging's check again, for a file staged by a build that did not look at its triggers yet.
  auto bytes = platform::real_file_system().read_all(*opened);
  if (!bytes) {
    remove_quietly(restored);
    return outcome(State::Kept, fmt::format("恢复文件暂时无法读取，当前数据库未被替换，下次登录时再试。\n错误: {}",
                                            bytes.error().message()));
  }
  auto fault = restore_database_fault(*bytes);
  crypto::wipe(bytes->data(), bytes->size());
  if (fault) {
    drop_restore_files(data_dir);
    return outcome(State::Refused, fmt::format("恢复文件中的数据库无法使用（{}），已删除，当前数据库未被替换。请重新导入备份。", *fault));
  }
  // Read before the files move: the log file keeps its name only beside the database.
  std::optional<KeptSyncState> kept = read_kept_sync_state(plain, account_id);
  if (auto fault = move_old_aside(plain)) {
    remove_quietly(restored);
    return outcome(State::Kept, fmt::format("无法移开原数据库文件，当前数据库未被替换，下次登录时再试。\n错误: {}", *fault));
  }
  fs::rename(restored, plain, ec);
  if (ec) {
    remove_quietly(restored);
    put_old_back(plain);
    return outcome(State::Kept, fmt::format("无法放入恢复的数据库，当前数据库未被替换，下次登录时再试。\n错误: {}", ec.message()));
  }
  log::info(kTarget, "[备份恢复] 恢复的数据库已就位，原数据库暂存为 {}", db_side_file(plain, "db.pre-restore").string());
  return {State::Swapped, {}, std::move(kept)};
}

void finish_restore(const fs::path& data_dir, const fs::path& plain) {
  for (const auto& [from, to] : kAsideNames) remove_quietly(db_side_file(plain, to));
  drop_restore_files(data_dir);
  log::info(kTarget, "[备份恢复] 数据库已替换为备份内容，原数据库与恢复文件已删除");
}

void undo_restore(const fs::path& data_dir, const fs::path& plain) {
  for (const auto& [from, to] : kAsideNames) remove_quietly(db_side_file(plain, from));
  put_old_back(plain);
  drop_restore_files(data_dir);
  log::warn(kTarget, "[备份恢复] 恢复的数据库未能打开，已放回原数据库并删除恢复文件");
}

std::size_t clear_restore_leftovers(const fs::path& data_dir) {
  std::size_t removed = 0;
  const fs::path restored = data_dir / kRestoreFileName;
  for (const fs::path& p : {restored, db_side_file(restored, "db.tmp"), db_side_file(restored, "db.stale")}) {
    std::error_code ec;
    if (fs::remove(p, ec)) ++removed;
  }
  if (removed > 0) log::warn(kTarget, "[备份恢复] 启动时删除了 {} 个上次未完成的明文恢复文件", removed);
  // The unfinished restore file of an import, named after the restore file and its process.
  platform::clear_replacement_leftovers(platform::real_file_system(), restored);
  return removed;
}

}  // namespace corvalen::backup
