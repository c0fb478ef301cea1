/*
 * One call runs the clean-ups and the checksum pre-sync once, then loops over passes until one
 * succeeds, one fails for good or the attempts run out. A pass reads the ledger from the database
 * afresh, so it sees what an earlier pass committed and what a repair rewrote. PassError carries
 * the reason for a stop up to the loop, which alone decides whether to try again. Migrations are
 * looked up by version but applied in list order, so the list must be ascending. Calls share only
 * the process-wide list of embedded checksums.
 */
#include "db/migrations.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "utils/crypto.hpp"
#include "utils/log.hpp"

namespace corvalen::db {
namespace {

constexpr std::string_view kTarget = "corvalen::db";

constexpr std::string_view kCreateLedger =
    "CREATE TABLE IF NOT EXISTS _schema_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")";
constexpr std::string_view kReadLedger = "SELECT version, checksum FROM _schema_migrations ORDER BY version";
constexpr std::string_view kFirstPartial =
    "SELECT version FROM _schema_migrations WHERE success = FALSE ORDER BY version LIMIT 1";
// The row goes in with an execution_time of -1, since the duration is only known after the commit;
// kSetExecutionTime then replaces it.
constexpr std::string_view kInsertLedgerRow =
    "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
    "VALUES (?, ?, TRUE, ?, -1)";
constexpr std::string_view kSetExecutionTime = "UPDATE _schema_migrations SET execution_time = ? WHERE version = ?";
constexpr std::string_view kSetChecksum = "UPDATE _schema_migrations SET checksum = ? WHERE version = ?";

using Checksum = std::vector<std::uint8_t>;

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
  Checksum checksum;
};

struct LedgerRow {
  std::int64_t version;
  Checksum checksum;
};

// Why a pass stopped: the runner repairs a mismatch, refuses a version it does not know and
// reports anything else with the pass's own text.
enum class PassStop { ChecksumMismatch, UnknownVersion, Failed };

// The version is set for a mismatch or an unknown version; a plain failure leaves it 0 and says
// what went wrong in the text.
struct PassError {
  PassStop stop;
  std::int64_t version = 0;
  std::string text;
};

PassError failed(std::string text) { return {PassStop::Failed, 0, std::move(text)}; }

std::vector<Migration> with_checksums(std::span<const EmbeddedMigration> list) {
  std::vector<Migration> out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back({m.version, m.description, m.sql, migration_checksum(m.sql)});
  return out;
}

// The embedded list hashed once per process: the pass runs at every login.
const std::vector<Migration>& embedded_with_checksums() {
  static const std::vector<Migration> list = with_checksums(embedded_migrations());
  return list;
}

const Migration* find_migration(const std::vector<Migration>& list, std::int64_t version) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Migration& m) { return m.version == version; });
  return it == list.end() ? nullptr : &*it;
}

DbValue<std::vector<LedgerRow>> read_ledger(Connection& conn) {
  auto st = conn.prepare(kReadLedger);
  if (!st) return std::unexpected(st.error());
  std::vector<LedgerRow> rows;
  for (;;) {
    // A step gives an error, a row (true) or the end (false); an error discards the rows read so
    // far, so callers never judge a partial ledger.
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    rows.push_back({st->get_int(0), st->get_blob(1)});
  }
  return rows;
}

DbResult update_checksum(Connection& conn, const Migration& m) {
  auto st = conn.prepare(kSetChecksum);
  if (!st) return std::unexpected(st.error());
  st->bind_blob(1, m.checksum.data(), m.checksum.size());
  st->bind(2, m.version);
  return st->run();
}

void run_cleanups(Connection& conn) {
  for (const auto& cleanup : PRE_MIGRATION_CLEANUPS) {
    if (auto r = conn.exec(cleanup.sql); !r) {
      log::debug(kTarget, "[DB 迁移前清理] {} 跳过（表可能尚不存在）：{}", cleanup.label, r.error());
      continue;
    }
    int deleted = conn.changes();
    if (deleted > 0) log::info(kTarget, "[DB 迁移前清理] {}：删除 {} 行", cleanup.label, deleted);
  }
}

// Phase 2: a stored checksum that differs from the embedded one is overwritten before the pass
// compares them. Failures are only logged; the pass then meets the mismatch itself.
void presync_checksums(Connection& conn, const std::vector<Migration>& list) {
  // On a new database the ledger does not exist until run_pass creates it, so this read fails and
  // there is nothing to sync.
  auto rows = read_ledger(conn);
  if (!rows) {
    log::debug(kTarget, "[DB 迁移] {} 表读取失败（首次安装？）：{}", kMigrationLedgerTable, rows.error());
    return;
  }
  int matched = 0;
  int repaired = 0;
  for (const auto& row : *rows) {
    const Migration* m = find_migration(list, row.version);
    // A version missing from the list is left as it is here; run_pass is what refuses it.
    if (!m) {
      log::debug(kTarget, "[DB 迁移] 版本 {} 在编译时 migrator 中不存在，跳过", row.version);
      continue;
    }
    if (m->checksum == row.checksum) {
      ++matched;
      continue;
    }
    if (auto r = update_checksum(conn, *m); !r) {
      log::warn(kTarget, "[DB 迁移] 预同步 checksum 失败：版本 {}：{}", row.version, r.error());
      continue;
    }
    log::info(kTarget, "[DB 迁移] 预同步 checksum：版本 {} 已更新（编译时 checksum 与 DB 不匹配）", row.version);
    ++repaired;
  }
  if (repaired > 0) log::info(kTarget, "[DB 迁移] 预同步完成：{} 个匹配，{} 个已修复", matched, repaired);
}

// One migration in its own transaction together with its ledger row; the elapsed time is
// written afterwards, outside the transaction, as the standard procedure does.
std::expected<void, PassError> apply_migration(Connection& conn, const Migration& m) {
  auto started = std::chrono::steady_clock::now();
  // Every return before the commit destroys the transaction, whose destructor rolls back the
  // migration's statements together with its ledger row.
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(failed(fmt::format("迁移 {} 无法开始事务: {}", m.version, tx.error())));
  if (auto r = conn.exec(m.sql); !r) {
    return std::unexpected(failed(fmt::format("执行迁移 {} 失败: {}", m.version, r.error())));
  }
  auto st = conn.prepare(kInsertLedgerRow);
  if (!st) return std::unexpected(failed(fmt::format("迁移 {} 的迁移记录写入失败: {}", m.version, st.error())));
  st->bind(1, m.version);
  st->bind(2, m.description);
  st->bind_blob(3, m.checksum.data(), m.checksum.size());
  if (auto r = st->run(); !r) {
    return std::unexpected(failed(fmt::format("迁移 {} 的迁移记录写入失败: {}", m.version, r.error())));
  }
  if (auto r = tx->commit(); !r) {
    return std::unexpected(failed(fmt::format("迁移 {} 提交失败: {}", m.version, r.error())));
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  // The migration is already committed: a failure here ends the pass, yet the row stays with -1
  // and the next pass counts the migration as applied.
  if (auto r = conn.execute(kSetExecutionTime, static_cast<std::int64_t>(elapsed.count()), m.version); !r) {
    return std::unexpected(failed(fmt::format("迁移 {} 的执行时间写入失败: {}", m.version, r.error())));
  }
  return {};
}

std::expected<void, PassError> run_pass(Connection& c, const std::vector<Migration>& list) {
  if (auto r = c.exec(kCreateLedger); !r) {
    return std::unexpected(failed(fmt::format("无法创建迁移记录表 {}: {}", kMigrationLedgerTable, r.error())));
  }
  auto partial = c.query_int(kFirstPartial);
  if (!partial) {
    return std::unexpected(failed(fmt::format("无法读取迁移记录表 {}: {}", kMigrationLedgerTable, partial.error())));
  }
  // A row with success FALSE stops the pass before anything is applied. apply_migration only
  // inserts TRUE, so such a row does not come from it.
  if (*partial) {
    return std::unexpected(failed(fmt::format("迁移 {} 只应用了一部分；请修复数据库并删除 {} 表中的这条记录",
                                              **partial, kMigrationLedgerTable)));
  }
  auto applied = read_ledger(c);
  if (!applied) {
    return std::unexpected(failed(fmt::format("无法读取迁移记录表 {}: {}", kMigrationLedgerTable, applied.error())));
  }
  // The whole ledger is checked before the first migration is applied, so a refused database gets
  // no new migration: with a list ending at 7, a ledger row 8 stops the pass here.
  for (const auto& row : *applied) {
    if (!find_migration(list, row.version)) return std::unexpected(PassError{PassStop::UnknownVersion, row.version, {}});
  }
  for (const auto& m : list) {
    auto it = std::find_if(applied->begin(), applied->end(), [&](const LedgerRow& r) { return r.version == m.version; });
    if (it != applied->end()) {
      // Missing versions earlier in the list are already committed when a later mismatch stops the
      // pass. With list 1, 2, 3 and ledger 1, 3, where 3 differs, version 2 is applied before the
      // stop; the next pass finds it in the ledger and skips it.
      if (it->checksum != m.checksum) return std::unexpected(PassError{PassStop::ChecksumMismatch, m.version, {}});
      continue;
    }
    if (auto r = apply_migration(c, m); !r) return r;
  }
  return {};
}

DbResult run_with(Connection& conn, const std::vector<Migration>& list) {
  run_cleanups(conn);
  presync_checksums(conn, list);

  // A pass reports only the first mismatch it meets, so one attempt repairs one row. A mismatch in
  // the fifth pass is still repaired, but no pass follows it and the call ends with the error
  // after the loop.
  for (int attempt = 1; attempt <= MAX_MIGRATION_ATTEMPTS; ++attempt) {
    auto pass = run_pass(conn, list);
    if (pass) {
      if (attempt >= 2) log::info(kTarget, "[DB 迁移] checksum 修复后迁移成功（第 {} 次尝试）", attempt);
      return {};
    }
    const PassError& e = pass.error();
    switch (e.stop) {
      case PassStop::ChecksumMismatch: {
        log::warn(kTarget, "[DB 迁移] 迁移 {} checksum 不匹配（第 {} 次），尝试修复后重试", e.version, attempt);
        const Migration* m = find_migration(list, e.version);
        if (!m) return std::unexpected(fmt::format("迁移版本 {} 未找到", e.version));
        if (auto r = update_checksum(conn, *m); !r) return std::unexpected(r.error());
        log::info(kTarget, "[DB 迁移] 已更新迁移 {} 的 checksum", e.version);
        break;
      }
      case PassStop::UnknownVersion:
        return std::unexpected(fmt::format(
            "这份数据已被更新版本的应用打开过（当前应用不认识迁移记录 {}）。请升级到最新版本后再打开；不要用旧版本打开新版数据。",
            e.version));
      case PassStop::Failed:
        return std::unexpected(e.text);
    }
  }
  return std::unexpected(
      fmt::format("迁移在修复 {} 次 checksum 不匹配后仍然失败，可能存在循环不匹配", MAX_MIGRATION_ATTEMPTS));
}

}  // namespace

// Hashes the text byte for byte, so even a changed space or line ending gives another checksum.
std::vector<std::uint8_t> migration_checksum(std::string_view sql) {
  auto digest = crypto::sha384(crypto::as_bytes(sql));
  return {digest.begin(), digest.end()};
}

DbResult run_migrations(Connection& conn) { return run_with(conn, embedded_with_checksums()); }

// Hashes the given list on every call, unlike the embedded one. The SQL and descriptions are only
// borrowed, so they must stay valid until the call returns.
DbResult run_migrations(Connection& conn, std::span<const EmbeddedMigration> migrations) {
  return run_with(conn, with_checksums(migrations));
}

}  // namespace corvalen::db
