#include "commands/db_lifecycle/db_lifecycle.hpp"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "commands/backup/restore_file.hpp"
#include "commands/db_lifecycle/escrow_upload.hpp"
#include "commands/cloud_salt/restored_contacts.hpp"
#include "commands/cloud_salt/salt_disk_cache.hpp"
#include "commands/dashboard/reads.hpp"
#include "commands/db_lifecycle/repairs.hpp"
#include "commands/files/temp_cleanup.hpp"
#include "commands/storage/storage.hpp"
#include "db/migrations.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "domain/salt.hpp"
#include "platform/paths.hpp"
#include "runtime/task_owner.hpp"
#include "sync/envelope_opening.hpp"
#include "sync/polling_state.hpp"
#include "domain/sensitive.hpp"
#include "keys/field_crypto.hpp"
#include "keys/master_key.hpp"
#include "keys/sealed_file.hpp"
#include "utils/heap.hpp"
#include "utils/log.hpp"
#include "utils/step_timing.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "corvalen::commands::db_lifecycle";

class StepTimer {
 public:
  void step(std::string_view label) const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    log::info(kTarget, "[DB 生命周期] ⏱ {} +{}ms", label, ms);
    step_timing::mark(label);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void show_error_box(AppHandle& app, std::string title, std::string message) {
  app.show_dialog(DialogRequest{std::move(title), std::move(message), "确定", std::nullopt, DialogRequest::Kind::Error});
}

// The name a damaged at-rest file is moved to; an earlier one of that name is never replaced.
fs::path corrupt_backup_path(const fs::path& plain) {
  fs::path target = db_side_file(plain, "db.enc.corrupt");
  std::error_code ec;
  if (!fs::exists(target, ec)) return target;
  return db_side_file(plain, fmt::format("db.enc.corrupt-{}", timefmt::local_file_stamp()));
}

void load_sender_gate(const db::PoolHandle& pool) {
  auto conn = pool->acquire();
  db::DbValue<std::optional<std::string>> value =
      conn ? (*conn)->query_text("SELECT value FROM settings WHERE key = ?", "sensitive_plaintext_v2")
           : db::DbValue<std::optional<std::string>>(std::unexpected(conn.error()));
  if (!value) {
    sensitive_v2_sender_gate().store(false);
    log::warn(kTarget, "[Sync] 读取能力闸缓存失败，按关闭处理: {}",
              AppError::database(fmt::format("读取能力闸失败: {}", value.error())).to_string());
    return;
  }
  bool on = value->has_value() && **value == "true";
  sensitive_v2_sender_gate().store(on);
  if (on) log::info(kTarget, "[Sync] 发送端能力闸开启（上次云端裁定，待握手复核）：按 plaintext_v2 组载荷");
}

// Checkpoints `plain` on a connection of its own (no other connection may be open) and seals it.
AppResult<void> checkpoint_and_seal(const fs::path& plain, std::int64_t account_id) {
  std::error_code ec;
  // Checked before the checkpoint: opening a missing file would create an empty database, and
  // sealing that would put an empty at-rest file in place of nothing.
  if (!fs::exists(plain, ec)) {
    crypto::clear_crypto_data_dir();
    return {};
  }
  {
    auto conn = db::Connection::open(plain);
    db::DbResult cp = conn ? wal_checkpoint_truncate(*conn) : db::DbResult(std::unexpected(conn.error()));
    if (!cp) {
      log::error(kTarget, "[DB 生命周期] WAL checkpoint 失败: {}", cp.error());
      return fail(AppError::database(fmt::format("WAL checkpoint 失败，无法安全关闭数据库: {}", cp.error())));
    }
  }
  step_timing::mark("checkpoint");
  if (account_id <= 0) {
    log::error(kTarget, "[CVDB] 无当前用户 ID，无法加密数据库，明文文件保留: {}", plain.string());
    return fail(AppError::unknown(fmt::format("无法获取 user_id，数据库未加密: {}", plain.string())));
  }
  // The user waits for the logout: the plain files leave their names now and are removed behind it.
  auto sealed = crypto::encrypt_database_file(plain, account_id, {.plain_removal = crypto::PlainRemoval::Behind});
  if (!sealed) {
    log::error(kTarget, "[CVDB] 加密失败（明文文件保留）: {}", sealed.error());
    return fail(AppError::crypto(fmt::format("数据库加密失败，明文文件仍保留在磁盘: {}", sealed.error())));
  }
  log::info(kTarget, "[CVDB] 数据库已加密并清理明文");
  std::int64_t expected = account_id;
  open_account_id().compare_exchange_strong(expected, 0);
  crypto::clear_crypto_data_dir();
  step_timing::mark("forget_keys");
  return {};
}

// Why the account's pool could not be had: the command's error and the error box shown for it.
struct OpenFailure {
  AppError error;
  std::string title;
  std::string text;
};

// The pool on `plain` with the migrations run; a pool whose migrations fail is closed again.
std::expected<db::PoolHandle, OpenFailure> open_migrated_pool(const fs::path& plain, const StepTimer& timer) {
  auto pool = db::DbPool::open(plain);
  if (!pool) {
    std::string message = fmt::format("初始化连接池失败: {}", pool.error());
    log::error(kTarget, "[DB 生命周期] {}", message);
    return std::unexpected(OpenFailure{
        AppError::database(message), "数据库初始化失败",
        fmt::format("{}\n\n数据库路径: {}\n\n请联系技术支持或尝试重新安装应用。", message, plain.string())});
  }
  timer.step("init_pool");
  if (auto r = db::run_migrations(*pool); !r) {
    timer.step("run_migrations_failed");
    std::string message = fmt::format("数据库迁移失败: {}", r.error());
    log::error(kTarget, "[DB 生命周期] {}", message);
    (*pool)->close_and_wait();
    return std::unexpected(OpenFailure{
        AppError::database(message), "数据库迁移失败",
        fmt::format("{}\n\n数据库路径: {}\n\n这可能是由于数据库文件损坏或版本不兼容导致的。\n请联系技术支持。", message,
                    plain.string())});
  }
  timer.step("run_migrations");
  return *pool;
}

// The files of one account's database, under the application data folder.
struct AccountFiles {
  fs::path data_dir;
  fs::path plain;
  fs::path sealed;
};

// Only the account that this login verified may be opened: another id would open (and later seal)
// that account's database under the current login.
AppResult<void> check_login_account(std::int64_t user_id) {
  if (user_id <= 0) return {};
  if (auto role = current_verified_role(); !role) return fail(role.error());
  if (auto account = current_matcher_db_id(); !account || *account != user_id) {
    return fail(AppError::forbidden(fmt::format("只能打开当前登录账号的数据库，账号 {} 不是当前登录账号", user_id)));
  }
  return {};
}

// Another account's database is still installed: it is sealed before this account's files are
// touched. The installed pool is only looked at here; other commands keep reaching it meanwhile.
AppResult<void> seal_other_account(AppHandle& app, std::int64_t user_id) {
  if (!app.shared_pool || !app.polling_state) return {};
  std::int64_t owner = app.shared_pool->installed_account();
  if (owner > 0 && owner != user_id) return close_user_db(*app.shared_pool, *app.polling_state);
  return {};
}

// The account's folder made and registered with the key layer, and its file names.
AppResult<AccountFiles> resolve_account_files(std::int64_t user_id) {
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return fail(AppError::unknown(data_dir.error()));
  if (auto r = platform::ensure_dir(*data_dir / "pb_data"); !r) return fail(AppError::unknown(r.error()));
  crypto::set_crypto_data_dir(*data_dir);
  AccountFiles files{*data_dir, user_db_path(*data_dir, user_id), {}};
  files.sealed = db_side_file(files.plain, "db.enc");
  log::info(kTarget, "[DB 生命周期] 数据库路径: {}", files.plain.string());
  return files;
}

// Left by a process that ended while sealing or opening: an unfinished sealed file, and a whole
// plain copy of the database that must not stay on disk.
void remove_leftovers(const fs::path& plain) {
  for (const char* ext : {"db.enc.tmp", "db.tmp"}) {
    std::error_code ec;
    fs::remove(db_side_file(plain, ext), ec);
  }
  step_timing::mark("remove_leftovers");
}

// Opens the at-rest file into the plain file when it is the current copy, and decides what a
// failure leaves: the plain file used as it is, an empty database after the damaged file was set
// aside, or the login refused.
AppResult<void> open_sealed_file(AppHandle& app, const AccountFiles& files, std::int64_t user_id,
                                 crypto::SealingContext at_rest, const StepTimer& timer) {
  if (!encrypted_file_is_current(files.sealed, files.plain)) return {};
  log::info(kTarget, "[CVDB] 检测到加密数据库，开始解密...");
  auto opened = crypto::decrypt_database_file(files.sealed, user_id, at_rest);
  if (opened) {
    log::info(kTarget, "[CVDB] 数据库解密完成，保留 .db.enc 作为灾备快照");
    timer.step("decrypt_db");
    return {};
  }
  std::error_code ec;
  const bool plain_exists = fs::exists(files.plain, ec);
  using Kind = crypto::OpenError::Kind;
  const auto& failure = opened.error();
  if (failure.kind == Kind::KeyLost) {
    if (plain_exists) {
      log::warn(kTarget, "[CVDB] 主密钥丢失但 .db 明文文件存在，直接使用明文文件（上次关闭时未加密）");
      return {};
    }
    log::warn(kTarget, "[CVDB] 主密钥丢失，需要从服务端恢复，通知前端");
    app.emit("master-key-needs-recovery", nullptr);
    return fail(AppError::crypto(failure.message));
  }
  log::error(kTarget, "[CVDB] 数据库解密失败: {}", failure.message);
  if (failure.kind == Kind::FileHeld) {
    if (plain_exists) {
      log::warn(kTarget, "[CVDB] 解密失败（文件被占用）但 .db 明文文件存在，直接使用明文文件: {}", failure.message);
      fs::remove(db_side_file(files.plain, "db.tmp"), ec);
      return {};
    }
    show_error_box(app, "数据库文件被占用",
                   "数据库文件被其他程序占用（如杀毒软件或另一个应用实例），无法替换。\n请关闭其他程序后重启应用。\n\n错误: " +
                       failure.message);
    return fail(AppError::crypto(failure.message));
  }
  if (failure.kind == Kind::Damaged) {
    fs::path backup = corrupt_backup_path(files.plain);
    fs::rename(files.sealed, backup, ec);
    if (ec) log::warn(kTarget, "[CVDB] 备份加密文件失败: {}", ec.message());
    else log::warn(kTarget, "[CVDB] 无法解密的文件已备份为: {}", backup.string());
    show_error_box(app, "数据库恢复",
                   "数据库解密失败，已将加密文件备份为 .corrupt。\n应用将重新创建空数据库。\n\n请联系技术支持恢复数据。\n错误: " +
                       failure.message);
    return {};
  }
  // A failure that may pass (the key store, a read, a temporary file): the at-rest file stays.
  return fail(AppError::crypto(failure.message));
}

// The pool over the plain file with the migrations run, after a backup staged for this account was
// put in its place (and put back when the backup's database does not open). A failure has shown
// its box.
AppResult<db::PoolHandle> open_account_pool(AppHandle& app, const AccountFiles& files, std::int64_t user_id,
                                            crypto::SealingContext at_rest, const StepTimer& timer) {
  auto restore = backup::swap_in_restore(files.data_dir, files.plain, user_id, at_rest);
  step_timing::mark("staged_restore");
  using Restore = backup::PendingRestore::State;
  if (restore.state == Restore::Kept || restore.state == Restore::Refused) {
    app.show_dialog(DialogRequest{"备份恢复未完成", restore.message, "确定", std::nullopt, DialogRequest::Kind::Warning});
  }
  auto pool = open_migrated_pool(files.plain, timer);
  if (restore.state == Restore::Swapped && pool) {
    // The backup's clock and key description must not replace the device's: without them its next
    // edits would be older than what its peers already hold from it.
    if (auto carried = backup::carry_sync_state(*pool, user_id, restore.kept); !carried) {
      (*pool)->close_and_wait();
      pool = std::unexpected(OpenFailure{AppError::database(fmt::format("写入同步状态失败: {}", carried.error())), "", ""});
    } else if (auto marked = mark_restored_contacts_pending(*pool); !marked) {
      // The settings page's reseal still reads them; only the run after this login is lost.
      log::warn(kTarget, "[DB 生命周期] 未能标记恢复的联系方式待读取: {}", marked.error().to_string());
    }
  }
  if (restore.state == Restore::Swapped) {
    if (pool) {
      backup::finish_restore(files.data_dir, files.plain);
      app.show_dialog(DialogRequest{"备份恢复完成", "数据库已替换为备份中的数据，原数据库与恢复文件已删除。", "确定",
                                    std::nullopt, DialogRequest::Kind::Info});
    } else {
      backup::undo_restore(files.data_dir, files.plain);
      show_error_box(app, "备份恢复失败",
                     "备份中的数据库无法打开，已放回原数据库并删除恢复文件。\n\n错误: " + pool.error().error.message());
      pool = open_migrated_pool(files.plain, timer);
    }
  }
  if (!pool) {
    show_error_box(app, pool.error().title, pool.error().text);
    return fail(pool.error().error);
  }
  return *pool;
}

// The maintenance of an opened database before any command sees it; each step logs its own failure
// and none ends the login.
void repair_at_open(const db::PoolHandle& pool, const AccountFiles& files, std::int64_t user_id, bool is_admin,
                    std::optional<std::int64_t> parent_id, const StepTimer& timer) {
  load_sender_gate(pool);
  step_timing::mark("load_sender_gate");
  // Before any command can list an attachment whose file a killed upload left in the incoming folder.
  finish_interrupted_uploads(pool, files.data_dir);
  timer.step("finish_interrupted_uploads");

  ensure_matchmaker(pool, user_id, is_admin, parent_id);
  timer.step("ensure_matchmaker");
  repair_matchmakers(pool);
  timer.step("repair_matchmakers");
  if (is_admin) backfill_parent_edges(pool, user_id);
  timer.step("backfill_parent_edges");
}

// Puts the pool in place of any other, not yet settled: commands wait in get_pool until the
// expiry check that start_background_work runs first has ended.
void install_pool(AppHandle& app, const db::PoolHandle& pool, std::int64_t user_id) {
  if (auto old = app.shared_pool->replace(pool, user_id, /*settled=*/false)) {
    log::warn(kTarget, "[DB 生命周期] 检测到现有连接池，将关闭并替换");
    old->close_and_wait();
  }
  log::info(kTarget, "[DB 生命周期] ✅ 数据库初始化完成: {}", pool->path().string());
  step_timing::mark("install_pool");
}

// The account's work on its database and keys beside the user's: the key warm-up, the escrow
// upload, the passes over its rows, the reading of a restored backup's contacts.
void start_account_work(AppHandle& app, const db::PoolHandle& pool, std::int64_t user_id) {
  // Both fill or use this account's keys: the account's work, joined before its database is sealed.
  runtime::account_tasks().spawn("prewarm_field_key",
                                 [user_id](std::stop_token stop) { prewarm_field_key(user_id, std::move(stop)); });
  runtime::account_tasks().spawn("escrow_upload", [p = pool, user_id] { escrow_upload_after_login(p, user_id); });
  // The phones are opened with the cloud salt of the disk copy when no fetch has brought it yet.
  // Without either, the phones sealed under the salt stay closed to the pass: it goes over them
  // again once the page's fetch after login has stored the salt (or not at all before a logout).
  runtime::account_tasks().spawn("normalize_phone_hashes", [p = pool](std::stop_token stop) {
    (void)load_cloud_salt_from_disk();
    const bool salt_known = current_cloud_salt().has_value();
    if (!normalize_phone_hashes(p, stop) || salt_known) return;
    if (auto conn = p->acquire(); !conn || phone_hashes_current(**conn)) return;
    if (wait_for_cloud_salt(stop)) (void)normalize_phone_hashes(p, stop);
  });
  // A backup made on another computer: its contacts opened and hashed under this installation.
  start_restored_contacts_recovery(app, pool, user_id);
  // Avatars stored before their small copies were made get them.
  start_avatar_thumbnail_pass(pool);
}

// The work behind the login's answer. First the membership expiry check: it reads every member
// with an expiry (tens of milliseconds with 100,000 of them), which the answer does not wait for,
// but every read of a member's status does. So the pool is handed to no command before the check
// ends (settle), and a client added after the login is never expired by it. It runs alone on the
// pool: a write of the passes between its read and its update would fail its transaction, so the
// account's other work starts only after it. A logout joins it before the seal.
void start_background_work(AppHandle& app, const db::PoolHandle& pool, std::int64_t user_id, const StepTimer& timer) {
  auto work = [&app, shared = app.shared_pool, pool, user_id, timer] {
    {
      struct Settle {
        const std::shared_ptr<SharedPool>& shared;
        const db::PoolHandle& pool;
        ~Settle() { shared->settle(pool); }
      } settle{shared, pool};
      (void)batch_check_expiry(pool);
      timer.step("batch_check_expiry");
    }
    start_account_work(app, pool, user_id);
  };
  if (!runtime::account_tasks().spawn("batch_check_expiry", work)) work();
  step_timing::mark("start_background_work");
}

}  // namespace

db::DbResult wal_checkpoint_truncate(db::Connection& conn) {
  auto st = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // The row is (busy, log frames, checkpointed frames); busy means readers kept the log alive.
  if (*row && st->get_int(0) != 0) return std::unexpected(std::string("database is busy: the WAL could not be reset"));
  return {};
}

bool encrypted_file_is_current(const fs::path& sealed_path, const fs::path& plain_path) {
  std::error_code ec;
  auto sealed_time = fs::last_write_time(sealed_path, ec);
  if (ec) return false;
  auto plain_time = fs::last_write_time(plain_path, ec);
  if (ec) return true;
  return sealed_time >= plain_time;
}

bool verified_role_is_admin_or_test() {
  auto role = current_verified_role();
  return role && (text::ascii_iequals(*role, "admin") || text::ascii_iequals(*role, "test"));
}

void prewarm_field_key(std::int64_t account_id, std::stop_token stop) {
  // The disk copy of the cloud salt may hold what no fetch has brought yet in this process.
  (void)load_cloud_salt_from_disk();
  std::optional<crypto::CloudSalt> salt;
  if (auto s = current_cloud_salt()) {
    salt.emplace();
    std::copy(s->data(), s->data() + s->size(), salt->begin());
  }
  auto r = crypto::derive_all_field_keys(account_id, salt, std::move(stop));
  if (salt) crypto::wipe(salt->data(), salt->size());
  if (!r) {
    log::warn(kTarget, "[DB 生命周期] PBKDF2 密钥预热失败（不影响使用，首次解密时按需派生）: {}", r.error());
  } else {
    log::info(kTarget, "[DB 生命周期] ✅ PBKDF2 密钥预热完成 (salt={})", salt ? "已加载" : "无");
  }
}

AppResult<void> init_user_db(AppHandle& app, std::int64_t user_id, std::optional<std::int64_t> parent_id,
                             crypto::SealingContext at_rest) {
  if (auto r = check_login_account(user_id); !r) return r;
  const bool is_admin = verified_role_is_admin_or_test();
  const std::string_view role_label = is_admin ? "管理员" : "红娘";
  StepTimer timer;
  log::info(kTarget, "[DB 生命周期] 开始初始化用户数据库: matchmaker_id={}, role={}", user_id, role_label);
  if (user_id <= 0) {
    log::warn(kTarget, "[DB 生命周期] user_id 无效 ({}), 跳过初始化", user_id);
    return {};
  }
  if (auto r = seal_other_account(app, user_id); !r) return r;

  open_account_id().exchange(user_id);
  bind_salt_account(user_id);
  auto files = resolve_account_files(user_id);
  if (!files) return fail(files.error());
  timer.step("resolve_paths");
  remove_leftovers(files->plain);

  if (auto r = open_sealed_file(app, *files, user_id, at_rest, timer); !r) return r;
  auto pool = open_account_pool(app, *files, user_id, at_rest, timer);
  if (!pool) return fail(pool.error());
  repair_at_open(*pool, *files, user_id, is_admin, parent_id, timer);
  install_pool(app, *pool, user_id);
  start_background_work(app, *pool, user_id, timer);
  return {};
}

AppResult<void> close_user_db(SharedPool& shared, PollingState& polling) {
  log::info(kTarget, "[DB 生命周期] 关闭用户数据库");
  unbind_salt_account();
  if (request_polling_stop(polling)) log::info(kTarget, "[DB 生命周期] 已请求停止同步轮询循环");
  // The account's background work (the polling loop among it) is told to stop and joined while
  // the pool is still open, so none of it writes, or fills a key memo, after the seal.
  runtime::account_tasks().cancel_and_join(runtime::kLogoutTaskWait);
  step_timing::mark("stop_account_tasks");
  // The envelope keys the account's openings agreed go with its session.
  sync::forget_agreed_envelope_keys();
  auto [pool, owner] = shared.take_with_account();
  if (!pool) {
    log::warn(kTarget, "[DB 生命周期] 无活跃数据库连接");
    return {};
  }
  const fs::path plain = pool->path();
  // Every borrowed connection finishes first, so no write can land after the checkpoint.
  pool->close_and_wait();
  log::info(kTarget, "[DB 生命周期] 数据库连接池已关闭");
  // The connections' page caches (up to 16 MiB each) were freed into the allocator's arenas, which
  // keep them: given back before the sealing reads the whole database into memory, they neither
  // add to its peak nor stay with the process after the logout.
  heap::release_free_memory();
  step_timing::mark("close_pool");
  return checkpoint_and_seal(plain, owner > 0 ? owner : open_account_id().load());
}

std::expected<std::string, std::string> backup_unrecoverable_db(const fs::path& sealed_path, const fs::path& plain_path) {
  std::error_code ec;
  if (!fs::exists(sealed_path, ec)) return std::unexpected(std::string("未找到加密数据库文件"));
  fs::path backup = db_side_file(plain_path, fmt::format("db.enc.unrecoverable-{}", timefmt::local_file_stamp()));
  fs::rename(sealed_path, backup, ec);
  if (ec) return std::unexpected(fmt::format("备份加密文件失败: {}", ec.message()));
  for (const char* ext : {"db", "db-wal", "db-shm"}) {
    fs::remove(db_side_file(plain_path, ext), ec);
  }
  return fmt::format("旧数据已备份，下次登录将创建新空数据库。备份文件: {}", backup.filename().string());
}

std::expected<std::string, std::string> reset_unrecoverable_db(std::int64_t user_id) {
  if (user_id <= 0) return std::unexpected(std::string("无效的用户 ID"));
  std::int64_t open = open_account_id().load();
  if (open > 0 && open != user_id) {
    return std::unexpected(fmt::format("用户 ID 不匹配（请求: {}, 当前: {}）", user_id, open));
  }
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  fs::path plain = user_db_path(*data_dir, user_id);
  return backup_unrecoverable_db(db_side_file(plain, "db.enc"), plain);
}

AppResult<std::string> init_db(const SharedPool& shared) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  auto members = dashboard::count_query(*pool, "SELECT COUNT(*) FROM members");
  if (!members) return fail(members.error());
  return fmt::format("数据库已就绪，当前共有 {} 条会员记录", *members);
}

void register_db_lifecycle_commands(Catalogue& catalogue) {
  catalogue.add("init_db", CommandKind::Task,
                [](CommandCall& call) -> CommandOutcome { return reply_with(init_db(call.shared_pool())); });
  catalogue.add("init_user_db", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto user_id = call.args.required<std::int64_t>("userId");
    auto parent = call.args.optional<std::int64_t>("parentMatcherDbId");
    (void)call.shared_pool();
    return reply_with(init_user_db(call.app, user_id, parent));
  });
  catalogue.add("close_user_db", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto& shared = call.shared_pool();
    auto& polling = call.polling_state();
    return reply_with(close_user_db(shared, polling));
  });
  catalogue.add("reset_unrecoverable_db", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto user_id = call.args.required<std::int64_t>("userId");
    return reply_with(reset_unrecoverable_db(user_id));
  });
}

}  // namespace corvalen
