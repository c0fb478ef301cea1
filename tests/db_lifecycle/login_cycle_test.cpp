// The account database across login, logout and process ends, driven through the commands the way
// the page drives them, against corvalen-cloud.
#include <gtest/gtest.h>

#include <httplib.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "commands/backup/backup_file.hpp"
#include "commands/backup/restore_file.hpp"
#include "commands/db_lifecycle/db_lifecycle.hpp"
#include "commands/db_lifecycle/escrow_upload.hpp"
#include "commands/cloud_salt/device_id.hpp"
#include "domain/audit.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "keys/field_crypto.hpp"
#include "keys/master_key.hpp"
#include "keys/sealed_file.hpp"
#include "runtime/task_owner.hpp"
#include "runtime/worker_pool.hpp"
#include "shell/exit_sequence.hpp"
#include "sync/envelope_opening.hpp"
#include "support/busy_workers.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/ipc.hpp"
#include "support/process.hpp"
#include "support/short_pauses.hpp"
#include "support/test_support.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> pb_data_files(const fs::path& data_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir / "pb_data", ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The same once the plain files that a logout set aside are removed behind it.
std::vector<std::string> settled_pb_data_files(const fs::path& data_dir) {
  EXPECT_TRUE(runtime::process_tasks().wait_idle(std::chrono::seconds(60)));
  return pb_data_files(data_dir);
}

class LoginCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    tenant = cloud.create_tenant("王管理", {"李红娘"});
    data_dir = home.path() / "data" / "com.vantlor.engine";
  }
  void TearDown() override { (void)close_user_db(*app.shared_pool, *app.polling_state); }

  void login(const test::CloudAccount& a, std::optional<std::int64_t> parent = std::nullopt) {
    auto t = test::invoke(app, "set_auth_token", {{"token", a.token}, {"matcherDbId", a.matcher_db_id}});
    ASSERT_TRUE(t.ok) << t.value.dump();
    json args = {{"userId", a.matcher_db_id}};
    if (parent) args["parentMatcherDbId"] = *parent;
    auto r = test::invoke(app, "init_user_db", args);
    ASSERT_TRUE(r.ok) << r.value.dump();
  }
  std::int64_t note(std::int64_t member, const std::string& text) {
    auto r = test::invoke(app, "add_activity_log",
                          {{"entityType", "member"}, {"entityId", member}, {"actionType", "添加记录"}, {"content", text}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.ok ? r.value.get<std::int64_t>() : 0;
  }
  json timeline(std::int64_t member) {
    return test::invoke(app, "get_entity_timeline", {{"entityType", "member"}, {"entityId", member}}).value;
  }

  test::TempDir home;
  test::ScopedEnv xdg_data{"XDG_DATA_HOME", (home.path() / "data").string()};
  test::ScopedEnv xdg_config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
  test::ScopedEnv store{"CORVALEN_CREDENTIAL_STORE", "file"};
  test::CloudStandIn cloud;
  test::ScopedEnv cloud_url{"CLOUD_PROXY_URL", cloud.base_url()};
  test::CloudTenant tenant;
  test::TestApp app;
  fs::path data_dir;
};

TEST_F(LoginCycle, LogoutSealsAndTheNextLoginSeesTheRows) {
  const auto& admin = tenant.admin;
  login(admin);
  note(1, "第一次见面");
  ASSERT_TRUE(test::invoke(app, "close_user_db").ok);
  auto name = fmt::format("matchmaker_{}.db.enc", admin.matcher_db_id);
  // The plain files have left their names when the logout answers; their removal follows it.
  for (const char* ext : {"db", "db-wal", "db-shm"}) {
    EXPECT_FALSE(fs::exists(db_side_file(user_db_path(data_dir, admin.matcher_db_id), ext))) << ext;
  }
  EXPECT_EQ(settled_pb_data_files(data_dir), std::vector<std::string>{name});
  EXPECT_EQ(open_account_id().load(), 0);
  EXPECT_EQ(test::invoke(app, "get_entity_timeline", {{"entityType", "member"}, {"entityId", 1}}).value["error"],
            "CONFIG_ERROR");

  login(admin);
  auto t = timeline(1);
  ASSERT_EQ(t.size(), 1u) << t.dump();
  EXPECT_EQ(t[0]["content"], "第一次见面");

  // A second logout right after the first finds no pool and succeeds.
  ASSERT_TRUE(test::invoke(app, "close_user_db").ok);
  log::Capture cap;
  ASSERT_TRUE(test::invoke(app, "close_user_db").ok);
  EXPECT_TRUE(cap.contains("[DB 生命周期] 无活跃数据库连接"));
}

// A login leaves work running: the key warm-up, the escrow upload (retrying here, because the cloud
// refuses an unregistered device) and the polling loop. The logout stops and joins all of it before
// it seals, so none of it uploads, polls or fills the key memo once the account is sealed.
TEST_F(LoginCycle, LogoutEndsTheLoginsBackgroundWorkBeforeItSeals) {
  test::ShortPauses pauses;
  pauses.hold();  // the escrow's retry pause is still under way at the logout, which ends it
  log::Capture cap;
  login(tenant.admin);
  auto polling = test::invoke(app, "start_sync_polling", {{"matchmakerId", tenant.admin.matcher_db_id}});
  ASSERT_TRUE(polling.ok) << polling.value.dump();
  ASSERT_TRUE(test::eventually([&] { return cap.contains("[CVDB] 设备尚未完成接管"); }, std::chrono::seconds(60)));
  ASSERT_TRUE(test::invoke(app, "close_user_db").ok);
  EXPECT_EQ(runtime::account_tasks().running(), 0u);

  auto lines = cap.lines();
  // The index of the first line with `needle` (the line count when there is none).
  auto at = [&](std::string_view needle) {
    return std::distance(lines.begin(), std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
                           return l.find(needle) != std::string::npos;
                         }));
  };
  const auto sealed = at("[CVDB] 数据库已加密并清理明文");
  ASSERT_LT(sealed, std::ssize(lines));
  for (std::string_view ended : {"PBKDF2 密钥预热", "[Sync] Polling loop stopped for matchmaker",
                                 "[CVDB] 后台托管上传失败（不影响正常使用）: 登录已结束，托管上传未完成"}) {
    EXPECT_LT(at(ended), sealed) << ended << " was not logged before the seal";
  }
  EXPECT_EQ(crypto::key_custody().field_key_memo_size(), 0u);
}

// A window that reloads logs its open account in again: the keys the session derived stay, so the
// reload stretches none of them again (each costs 600000 PBKDF2 rounds); the logout forgets them.
TEST_F(LoginCycle, ALoginOfTheOpenAccountKeepsItsDerivedKeysAndTheLogoutForgetsThem) {
  const auto& admin = tenant.admin;
  login(admin);
  ASSERT_TRUE(test::invoke(app, "warmup_derived_keys", {{"matchmakerId", admin.matcher_db_id}}).ok);
  auto label_key = crypto::label_salt_material(admin.matcher_db_id);
  auto suffix = crypto::be32(crypto::kFieldKeyIterations);
  label_key.insert(label_key.end(), suffix.begin(), suffix.end());
  ASSERT_TRUE(crypto::key_custody().field_key_memo_contains(label_key));

  login(admin);
  EXPECT_TRUE(crypto::key_custody().field_key_memo_contains(label_key));

  ASSERT_TRUE(test::invoke(app, "close_user_db").ok);
  EXPECT_EQ(crypto::key_custody().field_key_memo_size(), 0u);
}

// The envelope keys agreed while the account read its peers' envelopes are secrets of its session.
TEST_F(LoginCycle, TheLogoutForgetsTheEnvelopeKeysTheAccountsOpeningsAgreed) {
  login(tenant.admin);
  const auto own = crypto::x25519_generate(), peer = crypto::x25519_generate();
  auto& agreed = sync::agreed_envelope_keys();
  agreed.keep(own.private_key.view(), peer.public_key, crypto::Key32(crypto::Bytes(32, 3)));
  ASSERT_TRUE(agreed.find(own.private_key.view(), peer.public_key));
  ASSERT_TRUE(test::invoke(app, "close_user_db").ok);
  EXPECT_EQ(agreed.size(), 0u);
}

TEST_F(LoginCycle, StaffFirstLoginCreatesItsRowAndItsAdministratorsPlaceholder) {
  const auto& staff = tenant.staff.at(0);
  login(staff, tenant.admin.matcher_db_id);
  auto pool = *get_pool(*app.shared_pool);
  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  auto rows = (*conn)->query_text(
      "SELECT group_concat(id || ':' || role || ':' || status || ':' || coalesce(parent_matchmaker_id, '-'), ',') "
      "FROM (SELECT * FROM matchmakers ORDER BY id)");
  auto expected = fmt::format("{}:管理员:已离职:-,{}:红娘:在职:{}", tenant.admin.matcher_db_id, staff.matcher_db_id,
                              tenant.admin.matcher_db_id);
  if (tenant.admin.matcher_db_id > staff.matcher_db_id) {
    expected = fmt::format("{}:红娘:在职:{},{}:管理员:已离职:-", staff.matcher_db_id, tenant.admin.matcher_db_id,
                           tenant.admin.matcher_db_id);
  }
  EXPECT_EQ(rows->value_or(""), expected);
}

TEST_F(LoginCycle, SwitchingAccountsSealsThePreviousOneFirst) {
  login(tenant.admin);
  note(1, "管理员的记录");
  login(tenant.staff.at(0), tenant.admin.matcher_db_id);
  auto files = pb_data_files(data_dir);
  EXPECT_NE(std::find(files.begin(), files.end(), fmt::format("matchmaker_{}.db.enc", tenant.admin.matcher_db_id)),
            files.end());
  EXPECT_EQ(std::find(files.begin(), files.end(), fmt::format("matchmaker_{}.db", tenant.admin.matcher_db_id)),
            files.end());
  EXPECT_EQ(open_account_id().load(), tenant.staff.at(0).matcher_db_id);
  EXPECT_EQ(timeline(1).size(), 0u);  // the staff database is its own
}

TEST_F(LoginCycle, DamagedAtRestFileIsSetAsideWithoutReplacingAnEarlierOne) {
  const auto& admin = tenant.admin;
  login(admin);
  ASSERT_TRUE(test::invoke(app, "close_user_db").ok);
  auto plain = user_db_path(data_dir, admin.matcher_db_id);
  auto sealed = db_side_file(plain, "db.enc");
  test::write_file(db_side_file(plain, "db.enc.corrupt"), "earlier");
  test::write_file(sealed, std::string("XXXX") + std::string(60, '\0'));  // wrong magic
  login(admin);
  EXPECT_EQ(test::read_file(db_side_file(plain, "db.enc.corrupt")), "earlier");
  auto files = pb_data_files(data_dir);
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [](auto& f) { return f.find(".db.enc.corrupt-") != std::string::npos; }),
            1);
  auto dialogs = app.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "数据库恢复");
}

TEST_F(LoginCycle, LogoutAfterGivingUpTheOpenAccountsFileSealsNothing) {
  const auto& admin = tenant.admin;
  login(admin);
  ASSERT_TRUE(test::invoke(app, "close_user_db").ok);
  login(admin);  // the at-rest file stays beside the opened plain file
  auto reset = test::invoke(app, "reset_unrecoverable_db", {{"userId", admin.matcher_db_id}});
  ASSERT_TRUE(reset.ok) << reset.value.dump();
  ASSERT_TRUE(test::invoke(app, "close_user_db").ok);
  // Only the set-aside file: no empty database was sealed in place of the missing plain file.
  auto files = settled_pb_data_files(data_dir);
  ASSERT_EQ(files.size(), 1u) << testing::PrintToString(files);
  EXPECT_EQ(files[0].rfind(fmt::format("matchmaker_{}.db.enc.unrecoverable-", admin.matcher_db_id), 0), 0u);
  EXPECT_EQ(reset.value, "旧数据已备份，下次登录将创建新空数据库。备份文件: " + files[0]);

  // The next login starts from an empty database, and its logout seals that one.
  login(admin);
  EXPECT_EQ(timeline(1).size(), 0u);
  ASSERT_TRUE(test::invoke(app, "close_user_db").ok);
  EXPECT_EQ(open_account_id().load(), 0);
  EXPECT_EQ(settled_pb_data_files(data_dir).size(), 2u);
}

// A command still holding a connection when the loop ends commits after the exit began: the exit
// waits for it, so its write is sealed and not left in a write-ahead log that sealing deletes.
TEST_F(LoginCycle, ExitWaitsForACommandStillHoldingAConnection) {
  const auto& admin = tenant.admin;
  login(admin);
  auto pool = *get_pool(*app.shared_pool);
  auto borrowed = std::make_optional(pool->acquire());
  ASSERT_TRUE(*borrowed);
  std::weak_ptr<db::DbPool> watched = pool;
  pool.reset();

  std::thread exiting([&] { on_run_event_exit(app, data_dir); });
  // The write below comes once the exit has begun closing the pool, while it waits for this connection.
  ASSERT_TRUE(test::eventually([&] {
    auto p = watched.lock();
    return p && p->is_closed();
  }, std::chrono::seconds(60)));
  ASSERT_TRUE((**borrowed)->execute(
      "INSERT INTO activity_logs (entity_type, entity_id, action_type, content) VALUES ('member', 4, '添加记录', ?)",
      std::string("late")));
  borrowed.reset();
  exiting.join();
  EXPECT_EQ(pb_data_files(data_dir), std::vector<std::string>{fmt::format("matchmaker_{}.db.enc", admin.matcher_db_id)});

  login(admin);
  auto t = timeline(4);
  ASSERT_EQ(t.size(), 1u) << t.dump();
  EXPECT_EQ(t[0]["content"], "late");
}

// An audit row posted just before a logout is written before the seal, even when no worker of the
// pool is free to take it up: the logout runs what the account's owner still has queued.
TEST_F(LoginCycle, AnAuditRowPostedJustBeforeLogoutIsInTheSealedDatabase) {
  const auto& admin = tenant.admin;
  login(admin);
  auto pool = *get_pool(*app.shared_pool);

  test::BusyWorkers busy;
  post_audit_event(pool, "member.status_change", admin.matcher_db_id, std::string("4"),
                    nlohmann::ordered_json{{"from", "待联系"}, {"to", "服务中"}});
  pool.reset();
  auto closed = close_user_db(*app.shared_pool, *app.polling_state);
  busy.release();
  ASSERT_TRUE(closed) << closed.error().to_string();

  login(admin);
  auto reopened = *get_pool(*app.shared_pool);
  auto conn = reopened->acquire();
  ASSERT_TRUE(conn);
  auto target = (*conn)->query_text("SELECT target_id FROM audit_log WHERE event_type = 'member.status_change'");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, std::optional<std::string>("4"));
}

// A backup whose database carries a trigger of its own making (an endless query here, under a name
// of its own or under the name of one of the program's triggers) would run it inside the next
// login's migrations and writes, and the login would never end. The import refuses it; a file
// staged without that check (by an earlier build) is refused by the login; the account's database
// stays as it was.
TEST_F(LoginCycle, ABackupWhoseDatabaseCarriesAForeignTriggerIsRefusedAndTheAccountsDatabaseStays) {
  const auto& admin = tenant.admin;
  login(admin);
  note(1, "恢复前");
  const fs::path plain = user_db_path(data_dir, admin.matcher_db_id);
  constexpr std::string_view kEndless =
      "SELECT count(*) FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT x FROM n)";
  const struct {
    std::string trigger, sql;
  } cases[] = {
      {"endless", fmt::format("CREATE TRIGGER endless AFTER INSERT ON settings BEGIN {}; END", kEndless)},
      {"trg_matchmakers_role_check_update",
       fmt::format("DROP TRIGGER trg_matchmakers_role_check_update; CREATE TRIGGER trg_matchmakers_role_check_update "
                   "BEFORE UPDATE ON matchmakers BEGIN {}; END",
                   kEndless)},
  };
  test::TempDir out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    const fs::path copy = out.path() / (c.trigger + ".db");
    {
      auto live = db::Connection::open(plain);
      ASSERT_TRUE(live && live->exec(fmt::format("VACUUM INTO '{}'", copy.string())));
      auto hostile = db::Connection::open(copy);
      ASSERT_TRUE(hostile && hostile->exec(c.sql));
    }
    const std::string database = test::read_file(copy);

    auto file = backup::encrypt_backup_file(crypto::as_bytes(database), "口令");
    ASSERT_TRUE(file);
    const fs::path backup_path = out.path() / (c.trigger + ".qvx_bak");
    test::write_file(backup_path, crypto::as_string(*file));
    auto imported = test::invoke(app, "import_secure_backup", {{"password", "口令"}, {"filePath", backup_path.string()}});
    EXPECT_FALSE(imported.ok);
    EXPECT_EQ(imported.value["message"],
              "错误: 备份内容不是有效的数据库，未写入恢复文件: 含有本程序不会创建的触发器 " + c.trigger);
    EXPECT_FALSE(fs::exists(data_dir / backup::kRestoreSealedName));

    // Sealed and marked for the account as the import stages a file.
    crypto::Bytes buffer(crypto::kSealedHeaderSize + database.size() + crypto::kAeadTagSize);
    std::copy(database.begin(), database.end(), buffer.begin() + crypto::kSealedHeaderSize);
    ASSERT_TRUE(crypto::seal_database_to_file(buffer, data_dir / backup::kRestoreSealedName, admin.matcher_db_id));
    test::write_file(data_dir / backup::kRestoreMarkerName, std::to_string(admin.matcher_db_id));
    ASSERT_TRUE(test::invoke(app, "close_user_db").ok);
    log::Capture cap;
    login(admin);
    EXPECT_TRUE(cap.contains("恢复文件中的数据库无法使用（含有本程序不会创建的触发器 " + c.trigger +
                             "），已删除，当前数据库未被替换。请重新导入备份。"));
    for (auto name : {backup::kRestoreSealedName, backup::kRestoreMarkerName, backup::kRestoreFileName})
      EXPECT_FALSE(fs::exists(data_dir / name)) << name;
    auto t = timeline(1);
    ASSERT_EQ(t.size(), 1u) << t.dump();
    EXPECT_EQ(t[0]["content"], "恢复前");
  }
}

TEST_F(LoginCycle, InvalidIdChangesNothing) {
  auto r = test::invoke(app, "init_user_db", {{"userId", -5}});
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(app.shared_pool->has_pool());
  EXPECT_EQ(open_account_id().load(), 0);
}

TEST_F(LoginCycle, OnlyTheVerifiedAccountOfTheLoginIsOpened) {
  const auto& admin = tenant.admin;
  const auto& staff = tenant.staff.at(0);
  clear_identity_cache();
  auto before_login = test::invoke(app, "init_user_db", {{"userId", admin.matcher_db_id}});
  EXPECT_EQ(before_login.value, (json{{"error", "FORBIDDEN"}, {"message", "权限拒绝: 角色未经过云端校验，请重新登录"}}));

  auto t = test::invoke(app, "set_auth_token", {{"token", staff.token}, {"matcherDbId", staff.matcher_db_id}});
  ASSERT_TRUE(t.ok) << t.value.dump();
  auto other = test::invoke(app, "init_user_db", {{"userId", admin.matcher_db_id}});
  EXPECT_EQ(other.value["error"], "FORBIDDEN") << other.value.dump();
  EXPECT_EQ(other.value["message"],
            fmt::format("权限拒绝: 只能打开当前登录账号的数据库，账号 {} 不是当前登录账号", admin.matcher_db_id));
  EXPECT_FALSE(app.shared_pool->has_pool());
  EXPECT_EQ(open_account_id().load(), 0);
  EXPECT_TRUE(pb_data_files(data_dir).empty());

  auto own = test::invoke(app, "init_user_db", {{"userId", staff.matcher_db_id}, {"parentMatcherDbId", admin.matcher_db_id}});
  EXPECT_TRUE(own.ok) << own.value.dump();
  EXPECT_EQ(open_account_id().load(), staff.matcher_db_id);
}

TEST_F(LoginCycle, EscrowUploadReachesTheCloudWhichOpensTheKey) {
  const auto& admin = tenant.admin;
  login(admin);
  auto device = device_id_or_create();
  ASSERT_TRUE(device);
  httplib::Client c(cloud.base_url());
  auto reg = c.Post("/api/v1/auth/register-device", {{"Authorization", "Bearer " + admin.token}},
                    json{{"device_id", *device}, {"device_name", "test"}, {"platform", "linux"}}.dump(),
                    "application/json");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status / 100, 2) << reg->body;
  auto key = crypto::get_or_restore_master_key(data_dir);
  ASSERT_TRUE(key);
  auto r = upload_master_key_to_escrow(cloud.base_url(), admin.token, *device, *key, admin.matcher_db_id);
  ASSERT_TRUE(r) << r.error();
  auto status = c.Get("/api/v1/escrow/master-key/status", {{"Authorization", "Bearer " + admin.token},
                                                          {"X-Device-Id", *device}});
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find("true"), std::string::npos) << status->body;

  // Without the device registered the cloud refuses; the upload retries, then reports the status.
  test::ShortPauses pauses;
  log::Capture cap;
  auto refused = upload_master_key_to_escrow(cloud.base_url(), admin.token, "unknown-device", *key, admin.matcher_db_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("上传 master key 托管失败 (403 Forbidden): ", 0), 0u) << refused.error();
  EXPECT_TRUE(cap.contains("（第 3/3 次）"));
  using std::chrono::milliseconds;
  EXPECT_EQ(pauses.requested(), (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000), milliseconds(8000)}));
}

// The same through a real `corvalen --serve` process ended by a signal.
class ProcessCycle : public LoginCycle {
 protected:
  std::unique_ptr<test::ChildProcess> start() {
    auto p = std::make_unique<test::ChildProcess>(
        test::binary_dir() / "corvalen", std::vector<std::string>{"--serve", "--port", "0"},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", (home.path() / "data").string()},
                                           {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                           {"CORVALEN_CREDENTIAL_STORE", "file"},
                                           {"CLOUD_PROXY_URL", cloud.base_url()},
                                           {"CORVALEN_BRIDGE_TOKEN", "tok"},
                                           {"CORVALEN_INSTANCE_PORT", "0"},
                                           {"CORVALEN_DIALOG_ANSWER", ""}});
    auto line = p->wait_for_ready_line("Corvalen serving on http://127.0.0.1:");
    EXPECT_TRUE(line) << p->end_report();
    if (line) {
      auto start = line->find("127.0.0.1:") + 10;
      port = std::stoi(line->substr(start, line->find('/', start) - start));
    }
    return p;
  }
  json ipc(const std::string& cmd, const json& args) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    auto r = c.Post(("/ipc/" + cmd).c_str(), {{"Authorization", "Bearer tok"}}, args.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << cmd << " " << (r ? r->body : "no reply");
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  void process_login(const test::CloudAccount& a) {
    ipc("set_auth_token", {{"token", a.token}, {"matcherDbId", a.matcher_db_id}});
    ipc("init_user_db", {{"userId", a.matcher_db_id}});
  }
  int port = 0;
};

TEST_F(ProcessCycle, TerminationSignalsSealAndKillKeepsCommittedWrites) {
  const auto& admin = tenant.admin;
  auto sealed_only = std::vector<std::string>{fmt::format("matchmaker_{}.db.enc", admin.matcher_db_id)};
  for (int sig : {SIGTERM, SIGINT}) {
    auto p = start();
    process_login(admin);
    ipc("add_activity_log", {{"entityType", "member"}, {"entityId", 2}, {"actionType", "添加记录"},
                             {"content", fmt::format("signal {}", sig)}});
    p->signal(sig);
    EXPECT_EQ(p->wait(), 0) << p->stderr_text();
    EXPECT_EQ(pb_data_files(data_dir), sealed_only) << "after signal " << sig;
  }

  // SIGKILL right after a committed write: nothing is sealed, and the next login keeps the write.
  auto p = start();
  process_login(admin);
  ipc("add_activity_log", {{"entityType", "member"}, {"entityId", 2}, {"actionType", "添加记录"}, {"content", "killed"}});
  p->signal(SIGKILL);
  p->wait();
  p = start();
  process_login(admin);
  auto t = ipc("get_entity_timeline", {{"entityType", "member"}, {"entityId", 2}});
  ASSERT_EQ(t.size(), 3u) << t.dump();
  EXPECT_EQ(t[0]["content"], "killed");
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(pb_data_files(data_dir), sealed_only);
}

// A logout sets the plain files aside under its process's temporary names and removes them behind
// its answer. A kill in between (a crash point of the test build) leaves a whole plain copy there:
// the next start removes it before any command runs, and the sealed file holds every write.
TEST_F(ProcessCycle, AKillBeforeTheSetAsidePlainFilesAreRemovedLeavesThemToTheNextStart) {
  const auto& admin = tenant.admin;
  const auto sealed_only = std::vector<std::string>{fmt::format("matchmaker_{}.db.enc", admin.matcher_db_id)};
  std::unique_ptr<test::ChildProcess> p;
  {
    test::ScopedEnv crash("CORVALEN_CRASH_POINT", "plain_files_set_aside");
    p = start();
  }
  process_login(admin);
  ipc("add_activity_log", {{"entityType", "member"}, {"entityId", 5}, {"actionType", "添加记录"}, {"content", "sealed"}});
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  EXPECT_FALSE(c.Post("/ipc/close_user_db", {{"Authorization", "Bearer tok"}}, "{}", "application/json"))
      << "the process died at the crash point";
  ASSERT_EQ(p->wait(), 128 + SIGKILL);

  // Beside the sealed file only set-aside names, the database's own among them.
  auto left = pb_data_files(data_dir);
  ASSERT_TRUE(std::erase(left, sealed_only[0]) == 1) << testing::PrintToString(left);
  const std::string own = fmt::format(".matchmaker_{}.db.", admin.matcher_db_id);
  for (const auto& name : left) EXPECT_EQ(name.rfind(fmt::format(".matchmaker_{}.db", admin.matcher_db_id), 0), 0u) << name;
  auto copy = std::find_if(left.begin(), left.end(), [&](const std::string& n) {
    return n.starts_with(own) && !n.starts_with(own + "enc.");
  });
  ASSERT_NE(copy, left.end()) << testing::PrintToString(left);
  EXPECT_EQ(test::read_file(data_dir / "pb_data" / *copy).rfind("SQLite format 3", 0), 0u) << "a plain copy";

  p = start();
  EXPECT_EQ(pb_data_files(data_dir), sealed_only);
  process_login(admin);
  auto t = ipc("get_entity_timeline", {{"entityType", "member"}, {"entityId", 5}});
  ASSERT_EQ(t.size(), 1u) << t.dump();
  EXPECT_EQ(t[0]["content"], "sealed");
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(ProcessCycle, AFailedCheckpointAtExitLeavesThePlainFilesAndLosesNothing) {
  const auto& admin = tenant.admin;
  auto p = start();
  process_login(admin);
  ipc("add_activity_log", {{"entityType", "member"}, {"entityId", 3}, {"actionType", "添加记录"}, {"content", "kept"}});
  // A reader holding a snapshot keeps the write-ahead log from being reset.
  auto reader = db::Connection::open(user_db_path(data_dir, admin.matcher_db_id));
  ASSERT_TRUE(reader);
  reader->set_busy_timeout_ms(0);
  ASSERT_TRUE(reader->exec("BEGIN"));
  ASSERT_TRUE(reader->query_int("SELECT COUNT(*) FROM activity_logs"));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(std::chrono::seconds(40)), 0) << p->stderr_text();
  EXPECT_NE(p->stderr_text().find("[CVDB-EMERGENCY]"), std::string::npos) << p->stderr_text();
  ASSERT_TRUE(reader->exec("COMMIT"));
  reader->close();

  p = start();
  process_login(admin);
  auto t = ipc("get_entity_timeline", {{"entityType", "member"}, {"entityId", 3}});
  ASSERT_EQ(t.size(), 1u) << t.dump();
  EXPECT_EQ(t[0]["content"], "kept");
}

// A backup imported by the administrator takes the place of the account database at that
// account's next login, after a logout and a restart: not at another account's login, and not
// when the staged file is damaged.
TEST_F(ProcessCycle, AnImportedBackupReplacesTheDatabaseAtTheImportersNextLogin) {
  const auto& admin = tenant.admin;
  const auto& staff = tenant.staff.at(0);
  test::TempDir out;
  const std::string backup = (out.path() / "agency.qvx_bak").string();
  const fs::path sealed_restore = data_dir / "matchmaker_restore.db.enc";
  const fs::path marker = data_dir / "matchmaker_restore.db.account";
  auto add_note = [&](const std::string& text) {
    ipc("add_activity_log", {{"entityType", "member"}, {"entityId", 2}, {"actionType", "添加记录"}, {"content", text}});
  };
  auto notes = [&] {
    std::vector<std::string> out;
    for (const auto& e : ipc("get_entity_timeline", {{"entityType", "member"}, {"entityId", 2}})) out.push_back(e["content"]);
    return out;
  };
  auto restart = [&](std::unique_ptr<test::ChildProcess>& p) {
    ipc("close_user_db", json::object());
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->stderr_text();
    p = start();
  };

  auto p = start();
  process_login(admin);
  add_note("备份前");
  EXPECT_EQ(ipc("export_encrypted_backup", {{"password", "口令"}, {"savePath", backup}, {"enableEscrow", false}}), nullptr);
  add_note("备份后");
  EXPECT_EQ(ipc("import_secure_backup", {{"password", "口令"}, {"filePath", backup}}), nullptr);
  EXPECT_TRUE(fs::exists(sealed_restore));
  EXPECT_FALSE(fs::exists(data_dir / "matchmaker_restore.db"));
  EXPECT_EQ(notes(), (std::vector<std::string>{"备份后", "备份前"})) << "nothing changes before the next login";

  // Another account logging in on this device leaves the restore alone and is told why.
  restart(p);
  process_login(staff);
  EXPECT_TRUE(p->wait_for_text(fmt::format("恢复文件由账号 {} 导入，不会用于当前账号 {}", admin.matcher_db_id,
                                           staff.matcher_db_id)));
  EXPECT_TRUE(fs::exists(sealed_restore));
  EXPECT_TRUE(fs::exists(marker));

  restart(p);
  process_login(admin);
  EXPECT_TRUE(p->wait_for_text("[对话框] 备份恢复完成"));
  EXPECT_EQ(notes(), (std::vector<std::string>{"备份前"}));
  for (const char* left : {"matchmaker_restore.db.enc", "matchmaker_restore.db.account", "matchmaker_restore.db"}) {
    EXPECT_FALSE(fs::exists(data_dir / left)) << left;
  }
  // The restored database is sealed at rest like any other and opens again the same.
  restart(p);
  std::vector<std::string> sealed_only{fmt::format("matchmaker_{}.db.enc", admin.matcher_db_id),
                                       fmt::format("matchmaker_{}.db.enc", staff.matcher_db_id)};
  std::sort(sealed_only.begin(), sealed_only.end());
  EXPECT_EQ(pb_data_files(data_dir), sealed_only);
  process_login(admin);
  add_note("恢复后");
  EXPECT_EQ(ipc("import_secure_backup", {{"password", "口令"}, {"filePath", backup}}), nullptr);

  // A staged file that was damaged on disk is refused and dropped; the database stays as it is.
  restart(p);
  auto bytes = test::read_file(sealed_restore);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  test::write_file(sealed_restore, bytes);
  process_login(admin);
  EXPECT_TRUE(p->wait_for_text("恢复文件已损坏，已删除，当前数据库未被替换"));
  EXPECT_EQ(notes(), (std::vector<std::string>{"恢复后", "备份前"}));
  EXPECT_FALSE(fs::exists(sealed_restore));
  EXPECT_FALSE(fs::exists(marker));

  // A restore file whose marker is gone cannot be told apart from another account's: refused too.
  EXPECT_EQ(ipc("import_secure_backup", {{"password", "口令"}, {"filePath", backup}}), nullptr);
  restart(p);
  fs::remove(marker);
  process_login(admin);
  EXPECT_TRUE(p->wait_for_text("恢复文件缺少导入账号的标记"));
  EXPECT_EQ(notes(), (std::vector<std::string>{"恢复后", "备份前"}));
  EXPECT_FALSE(fs::exists(sealed_restore));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
}  // namespace corvalen
