// Backups through the dispatcher: export of the live account database (also while another
// connection writes), import, escrow of the password with the cloud stand-in and recovery through
// the credential file, and the exact failures of each.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "commands/backup/backup.hpp"
#include "commands/backup/backup_file.hpp"
#include "commands/files/temp_cleanup.hpp"
#include "domain/salt.hpp"
#include "keys/sealed_file.hpp"
#include "support/account_db.hpp"
#include "support/cloud_session.hpp"
#include "support/faulty_file_system.hpp"
#include "support/ipc.hpp"
#include "support/isolated_home.hpp"
#include "support/process.hpp"
#include "support/served_device.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using test::invoke;

json app_error(std::string_view code, std::string_view text) { return json{{"error", code}, {"message", text}}; }

// Every row of every table, each value with its storage class, in rowid order; `keep` filters rows
// of one table by a condition.
using Rows = std::vector<std::vector<std::string>>;
std::map<std::string, Rows> all_rows(db::Connection& c, const std::string& filtered_table = "",
                                     const std::string& keep = "1") {
  std::map<std::string, Rows> out;
  std::vector<std::string> tables;
  auto names = c.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  while (*names->step()) tables.push_back(names->get_text(0));
  for (const auto& t : tables) {
    auto st = c.prepare(fmt::format("SELECT * FROM \"{}\" WHERE {} ORDER BY rowid", t, t == filtered_table ? keep : "1"));
    EXPECT_TRUE(st) << t;
    Rows rows;
    while (*st->step()) {
      std::vector<std::string> row;
      for (int i = 0; i < st->column_count(); ++i) {
        row.push_back(fmt::format("{}:{}", st->column_type(i), st->is_null(i) ? "" : st->get_text(i)));
      }
      rows.push_back(std::move(row));
    }
    out[t] = std::move(rows);
  }
  return out;
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session.login(app, session.tenant.admin);
    auto c = account.connect();
    auto tx = db::Transaction::begin(c);
    ASSERT_TRUE(c.execute("INSERT INTO matchmakers (id, name) VALUES (?, '王老板')", admin_id()));
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(c.execute("INSERT INTO notifications (matchmaker_id, content) VALUES (?, ?)", admin_id(),
                            fmt::format("通知 {}", i)));
    }
    ASSERT_TRUE(c.exec("INSERT INTO settings (key, value) VALUES ('shortcut_back', 'Alt+B')"));
    ASSERT_TRUE(tx->commit());
  }
  std::int64_t admin_id() const { return session.tenant.admin.matcher_db_id; }
  std::filesystem::path sealed_restore() const { return account.data_dir() / "matchmaker_restore.db.enc"; }
  // The staged restore opened as the importer's next login opens it.
  std::filesystem::path restore_file() const {
    auto plain = crypto::decrypt_database_file(sealed_restore(), admin_id());
    EXPECT_TRUE(plain) << (plain ? "" : plain.error().message);
    return plain ? *plain : std::filesystem::path();
  }
  std::string out(const std::string& name) const { return (files.path() / name).string(); }
  void kill_export_midway(test::ServedDevice& device, const std::string& name);

  test::IpcReply export_backup(const std::string& path, bool escrow, const std::string& password = "口令") {
    return invoke(app, "export_encrypted_backup", {{"password", password}, {"savePath", path}, {"enableEscrow", escrow}});
  }
  test::IpcReply import_backup(const std::string& path, const std::string& password = "口令") {
    return invoke(app, "import_secure_backup", {{"password", password}, {"filePath", path}});
  }
  std::map<std::string, Rows> restored_rows(const std::string& filtered = "", const std::string& keep = "1") {
    auto c = db::Connection::open(restore_file());
    EXPECT_TRUE(c);
    EXPECT_EQ(*c->query_text("PRAGMA integrity_check"), "ok");
    return all_rows(*c, filtered, keep);
  }

  test::IsolatedHome outer_home;  // no credential-store write before the account's own home is set
  test::CloudSession session;
  test::TestApp app;
  test::AccountDb account{app, session.tenant.admin.matcher_db_id};
  test::TempDir files;
};

TEST_F(BackupTest, EscrowedExportRecoversRowForRowWhileAnotherConnectionWrites) {
  // The writer commits rows 1, 2, 3 ... each together with its counter; a consistent copy holds
  // exactly rows 1..n and the counter n for some n.
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::jthread writer([&] {
    auto c = account.connect();
    for (int n = 1; !stop; ++n) {
      auto tx = db::Transaction::begin(c, "BEGIN IMMEDIATE");
      if (!tx) continue;
      (void)c.execute("INSERT INTO error_logs (error_type, message) VALUES ('writer', ?)", std::to_string(n));
      (void)c.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('writer_seq', ?)", std::to_string(n));
      if (tx->commit()) written = n;
    }
  });
  while (written < 50) std::this_thread::yield();
  auto r = export_backup(out("team.qvx_bak"), true);
  const int after_export = written;
  stop = true;
  writer.join();
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, out("team.escrow_key"));

  auto credential = test::read_file(out("team.escrow_key"));
  auto backup = test::read_file(out("team.qvx_bak"));
  EXPECT_NE(credential.find("BACKUP-HASH: " + backup::backup_digest(crypto::as_bytes(backup)) + "\n"),
            std::string::npos);
  EXPECT_EQ(backup[4], 2);  // no cloud salt at hand: password only

  auto recovered = invoke(app, "recover_from_escrow", {{"escrowKeyPath", out("team.escrow_key")}, {"backupPath", out("team.qvx_bak")}});
  ASSERT_TRUE(recovered.ok) << recovered.value;
  EXPECT_EQ(recovered.value, nullptr);

  auto restored = db::Connection::open(restore_file());
  ASSERT_TRUE(restored);
  auto seq = restored->query_text("SELECT value FROM settings WHERE key = 'writer_seq'");
  ASSERT_TRUE(seq && *seq);
  const int n = std::stoi(**seq);
  EXPECT_GE(n, 50);
  EXPECT_LE(n, after_export);
  EXPECT_EQ(*restored->query_int("SELECT count(*) FROM error_logs WHERE error_type = 'writer'"), n);
  EXPECT_EQ(*restored->query_int("SELECT max(CAST(message AS INTEGER)) FROM error_logs"), n);

  // Row for row: the restore equals the live database as it stood at that commit.
  auto live = account.connect();
  auto keep = fmt::format("CAST(message AS INTEGER) <= {}", n);
  auto expected = all_rows(live, "error_logs", keep);
  expected["settings"] = all_rows(live, "settings", fmt::format("key != 'writer_seq' OR {} = {}", n, n))["settings"];
  for (auto& row : expected["settings"])
    if (row[0] == "3:writer_seq") row[1] = fmt::format("3:{}", n);
  EXPECT_EQ(restored_rows(), expected);
}

TEST_F(BackupTest, PlainExportImportsIntoTheRestoreFileAndReplacesIt) {
  auto r = export_backup(out("a.qvx_bak"), false);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, nullptr);
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::directory_iterator(files.path())) written.push_back(e.path().filename());
  EXPECT_EQ(written, std::vector<std::string>{"a.qvx_bak"});
  EXPECT_EQ(test::read_file(out("a.qvx_bak"))[4], 2);

  ASSERT_TRUE(import_backup(out("a.qvx_bak")).ok);
  // Staged sealed for the importing account, with the marker naming it; no plain copy waits.
  EXPECT_FALSE(std::filesystem::exists(account.data_dir() / "matchmaker_restore.db"));
  EXPECT_EQ(test::read_file(account.data_dir() / "matchmaker_restore.db.account"), std::to_string(admin_id()));
  auto live = account.connect();
  EXPECT_EQ(restored_rows(), all_rows(live));

  // A reader written from the byte layout alone opens the exported file to the same rows.
  test::ChildProcess reader("/usr/bin/python3",
                            {(test::source_dir() / "tests/commands/tools/read_qvx_backup.py").string(), out("a.qvx_bak"),
                             "口令", out("independent.db")});
  ASSERT_EQ(reader.wait(std::chrono::seconds(60)), 0) << reader.stderr_text();
  auto independent = db::Connection::open(out("independent.db"));
  ASSERT_TRUE(independent);
  EXPECT_EQ(all_rows(*independent), all_rows(live));

  // A later import replaces the restore file.
  ASSERT_TRUE(live.exec("DELETE FROM notifications"));
  ASSERT_TRUE(export_backup(out("b.qvx_bak"), false, "").ok);
  ASSERT_TRUE(import_backup(out("b.qvx_bak"), "").ok);
  EXPECT_EQ(restored_rows()["notifications"].size(), 0u);
}

TEST_F(BackupTest, AnExportThatFailsAtAnyStepLeavesThePreviousBackupWholeAndNoTemporaryFile) {
  ASSERT_TRUE(export_backup(out("keep.qvx_bak"), false).ok);
  const std::string previous = test::read_file(out("keep.qvx_bak"));
  auto c = account.connect();
  ASSERT_TRUE(c.exec("DELETE FROM notifications"));
  int steps = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    // As if the process died at step n: whatever stays behind, the previous backup is whole.
    test::FaultyFileSystem crashing;
    crashing.fail_at(n, /*crash=*/true);
    if (!backup::export_encrypted_backup("口令", out("keep.qvx_bak"), false, crashing)) {
      EXPECT_EQ(test::read_file(out("keep.qvx_bak")), previous);
      for (const auto& e : std::filesystem::directory_iterator(files.path())) {
        if (e.path().filename() != "keep.qvx_bak") std::filesystem::remove(e.path());
      }
    }
    // Step n alone fails: the export reports it and cleans up after itself.
    test::FaultyFileSystem fs;
    fs.fail_at(n);
    auto r = backup::export_encrypted_backup("口令", out("keep.qvx_bak"), false, fs);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(files.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"keep.qvx_bak"}) << "no temporary file stays beside the target";
    if (r) {
      steps = n - 1;
      break;
    }
    EXPECT_TRUE(r.error().to_string().find("写入备份文件失败") != std::string::npos) << r.error().to_string();
    EXPECT_EQ(test::read_file(out("keep.qvx_bak")), previous) << fs.log().back();
    ASSERT_LT(n, 20);
  }
  EXPECT_GE(steps, 4) << "create, write, sync and close, rename: each was failed once";
  ASSERT_TRUE(import_backup(out("keep.qvx_bak")).ok);
  EXPECT_EQ(restored_rows()["notifications"].size(), 0u) << "the finished export replaced the previous one";
}

TEST_F(BackupTest, ImportGivesTheExactMessageOfEachBadFile) {
  ASSERT_TRUE(export_backup(out("good.qvx_bak"), false).ok);
  auto good = test::read_file(out("good.qvx_bak"));
  test::write_file(out("cut.qvx_bak"), good.substr(0, good.size() - 1));
  auto v1 = good;
  v1[4] = 1;
  test::write_file(out("v1.qvx_bak"), v1);
  test::write_file(out("db.sqlite"), test::read_file(account.file()).substr(0, 100));
  // A well-formed backup of something that is no database.
  auto junk = backup::encrypt_backup_file(crypto::as_bytes(std::string("not a database")), "口令");
  ASSERT_TRUE(junk);
  test::write_file(out("junk.qvx_bak"), std::string(crypto::as_string(*junk)));

  // A version 3 file, written while a cloud salt was cached, then read without it.
  bind_salt_account(admin_id());
  ASSERT_TRUE(store_cached_salt(crypto::Key32(crypto::Bytes(32, 9)), SaltClock::now() + std::chrono::hours(1)));
  ASSERT_TRUE(export_backup(out("v3.qvx_bak"), false).ok);
  EXPECT_EQ(test::read_file(out("v3.qvx_bak"))[4], 3);
  ASSERT_TRUE(import_backup(out("v3.qvx_bak")).ok);
  ASSERT_TRUE(store_cached_salt(crypto::Key32(crypto::Bytes(32, 8)), SaltClock::now() + std::chrono::hours(1)));
  auto other_salt = import_backup(out("v3.qvx_bak"));
  ASSERT_TRUE(clear_cached_salt());
  std::filesystem::remove(sealed_restore());
  std::filesystem::remove(account.data_dir() / "matchmaker_restore.db.account");

  EXPECT_EQ(other_salt.value, app_error("CRYPTO_ERROR", "加密错误: 解密失败，请检查密码是否正确及安全种子是否有效"));
  struct Case {
    std::string file, password;
    json expected;
  } cases[] = {
      {"good.qvx_bak", "错的", app_error("CRYPTO_ERROR", "加密错误: 解密失败，请检查密码是否正确")},
      {"cut.qvx_bak", "口令", app_error("CRYPTO_ERROR", "加密错误: 解密失败，请检查密码是否正确")},
      {"v1.qvx_bak", "口令",
       app_error("UNKNOWN_ERROR", "错误: 此备份文件使用旧版加密格式（V1 SHA-256），已不再支持。\n"
                                  "请使用旧版本应用解密后重新导出，或联系技术支持。")},
      {"v3.qvx_bak", "口令", app_error("UNKNOWN_ERROR", "错误: 此备份文件需要联网获取安全种子才能解密")},
      {"db.sqlite", "口令", app_error("UNKNOWN_ERROR", "错误: 不是有效的 QVX 加密备份文件（魔数校验失败）")},
      {"junk.qvx_bak", "口令", app_error("UNKNOWN_ERROR", "错误: 备份内容不是有效的数据库，未写入恢复文件: 不是 SQLite 数据库")},
  };
  for (const auto& c : cases) {
    auto r = import_backup(out(c.file), c.password);
    EXPECT_FALSE(r.ok) << c.file;
    EXPECT_EQ(r.value, c.expected) << c.file;
  }
  auto missing = import_backup(out("none.qvx_bak"));
  EXPECT_EQ(missing.value["message"], "IO 错误: 读取备份文件失败: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(sealed_restore()));
  EXPECT_FALSE(std::filesystem::exists(account.data_dir() / "matchmaker_restore.db.account"));
  unbind_salt_account();
}

TEST_F(BackupTest, AnUnreachableEscrowLeavesAValidBackupWithoutCredential) {
  session.cloud.stop();
  log::Capture capture;
  auto r = export_backup(out("x.qvx_bak"), true);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, nullptr);
  EXPECT_TRUE(std::filesystem::exists(out("x.qvx_bak")));
  EXPECT_FALSE(std::filesystem::exists(out("x.escrow_key")));
  EXPECT_TRUE(capture.contains("[WARN] [Escrow] 托管上传失败，继续无托管导出: 获取托管公钥失败: "));
  EXPECT_TRUE(import_backup(out("x.qvx_bak")).ok);

  auto nowhere = export_backup((files.path() / "no-such-folder" / "y.qvx_bak").string(), false);
  EXPECT_EQ(nowhere.value["message"], "IO 错误: 写入备份文件失败: No such file or directory");
}

// The escrow id and the key's fingerprint become lines of the credential file, which the recovery
// reads line by line: a cloud reply that puts a line break into either is no escrow, and the export
// goes on without one as it does when the cloud cannot be reached.
TEST_F(BackupTest, AnEscrowReplyThatWouldAddALineToTheCredentialIsNoEscrow) {
  auto pair = crypto::rsa_generate(2048);
  ASSERT_TRUE(pair);
  struct Case {
    std::string fingerprint, escrow_id;
  };
  for (const auto& c : std::vector<Case>{{"fp-1", "e-1\nBACKUP-HASH: 00"},
                                         {"fp-1\r\nESCROW-ID: e-2", "e-1"},
                                         {"fp-1", ""}}) {
    SCOPED_TRACE(c.fingerprint + " / " + c.escrow_id);
    httplib::Server cloud;
    cloud.Get("/api/escrow/public-key", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"public_key", pair->public_pem}, {"fingerprint", c.fingerprint}}.dump(), "application/json");
    });
    cloud.Post("/api/escrow/escrow", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"escrow_id", c.escrow_id}}.dump(), "application/json");
    });
    cloud.set_keep_alive_max_count(1);  // each answer closes its connection, so that stop() need not wait
    const int port = cloud.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { cloud.listen_after_bind(); });
    test::ScopedEnv cloud_url("CLOUD_PROXY_URL", fmt::format("http://127.0.0.1:{}", port));
    log::Capture capture;
    auto r = export_backup(out("x.qvx_bak"), true);
    cloud.stop();
    serving.join();
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, nullptr);
    EXPECT_FALSE(std::filesystem::exists(out("x.escrow_key")));
    EXPECT_TRUE(capture.contains("[WARN] [Escrow] 托管上传失败，继续无托管导出: "));
  }
}

TEST_F(BackupTest, RecoveryChecksTheCredentialBeforeAskingTheCloud) {
  auto r = export_backup(out("r.qvx_bak"), true);
  ASSERT_TRUE(r.ok) << r.value;
  const auto credential = test::read_file(out("r.escrow_key"));
  auto recover = [&](const std::string& text) {
    test::write_file(out("edited.escrow_key"), text);
    return invoke(app, "recover_from_escrow", {{"escrowKeyPath", out("edited.escrow_key")}, {"backupPath", out("r.qvx_bak")}});
  };
  auto replace_line = [&](const std::string& key, const std::string& line) {
    auto start = credential.find(key + ":");
    return credential.substr(0, start) + line + credential.substr(credential.find('\n', start));
  };
  const auto digest = backup::backup_digest(crypto::as_bytes(test::read_file(out("r.qvx_bak"))));
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  EXPECT_EQ(recover(replace_line("BACKUP-HASH", "BACKUP-HASH: " + upper)).value,
            app_error("UNKNOWN_ERROR", fmt::format("错误: 备份文件校验失败：摘要不匹配。请确认 .escrow_key 与 .qvx_bak "
                                                   "是同一批导出的文件。\n期望: {}\n实际: {}",
                                                   upper, digest)));
  EXPECT_EQ(recover(replace_line("ESCROW-ID", "")).value, app_error("UNKNOWN_ERROR", "错误: 托管凭证文件缺少 ESCROW-ID"));
  EXPECT_EQ(recover(replace_line("ESCROW-ID", "ESCROW-ID: 00000000-no-such-escrow")).value,
            app_error("UNKNOWN_ERROR", "错误: 云端找不到属于当前账号的托管记录。请确认登录的是备份时使用的账号。"));
  // Windows line ends read alike.
  std::string crlf;
  for (char ch : credential) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_TRUE(recover(crlf).ok);
  EXPECT_FALSE(std::filesystem::exists(out("missing")));
  auto no_file = invoke(app, "recover_from_escrow", {{"escrowKeyPath", out("missing")}, {"backupPath", out("r.qvx_bak")}});
  EXPECT_EQ(no_file.value["message"], "IO 错误: 读取托管凭证文件失败: No such file or directory");
}

// A figure of this process from /proc (in kB for the memory lines, bytes for "rchar").
std::int64_t proc_figure(const char* file, std::string_view key) {
  std::ifstream in(fmt::format("/proc/self/{}", file));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stoll(line.substr(key.size() + 1));
  }
  ADD_FAILURE() << "no " << key << " in /proc/self/" << file;
  return 0;
}

// A chosen file as large as the limit allows is looked at by its first bytes: a 2 GiB file of
// zeros (sparse, so it costs no disk) is refused by its magic without its body being read or held,
// and one byte over the limit is refused from its size before any read.
TEST_F(BackupTest, AHugeFileIsJudgedByItsSizeAndFirstBytesWithoutReadingItsBody) {
  const auto zeros = out("zeros.qvx_bak");
  const auto over = out("over.qvx_bak");
  auto sparse = [](const std::string& path, std::uint64_t size) {
    test::write_file(path, "");
    std::filesystem::resize_file(path, size);
  };
  sparse(zeros, backup::kMaxBackupFileBytes);
  sparse(over, backup::kMaxBackupFileBytes + 1);

  std::ofstream("/proc/self/clear_refs") << "5";  // the peak resident size starts again from now
  const std::int64_t resident_kb = proc_figure("status", "VmRSS");
  const std::int64_t read_bytes = proc_figure("io", "rchar");
  auto magic = import_backup(zeros);
  auto large = import_backup(over);
  const std::int64_t grown_kb = proc_figure("status", "VmHWM") - resident_kb;
  const std::int64_t read_since = proc_figure("io", "rchar") - read_bytes;

  EXPECT_EQ(magic.value, app_error("UNKNOWN_ERROR", "错误: 不是有效的 QVX 加密备份文件（魔数校验失败）"));
  EXPECT_EQ(large.value["error"], "IO_ERROR");
  EXPECT_TRUE(large.value["message"].get<std::string>().starts_with("IO 错误: 读取备份文件失败: 文件过大")) << large.wire;
  EXPECT_LT(grown_kb, 64 * 1024) << "memory stays flat";
  EXPECT_LT(read_since, 1 << 20) << "the body is not read";
  EXPECT_FALSE(std::filesystem::exists(sealed_restore()));
  EXPECT_FALSE(std::filesystem::exists(account.data_dir() / "matchmaker_restore.db"));
}

// A backup of several read blocks opens block by block to the same rows; one damaged byte in its
// last block leaves no restore file and no temporary file behind.
TEST_F(BackupTest, ALargeBackupImportsAcrossBlocksAndADamagedOneLeavesNothing) {
  {
    auto c = account.connect();
    ASSERT_TRUE(c.execute("INSERT INTO settings (key, value) VALUES ('bulk', ?)", std::string(3'500'000, 'q')));
  }
  ASSERT_TRUE(export_backup(out("big.qvx_bak"), false).ok);
  std::string file = test::read_file(out("big.qvx_bak"));
  ASSERT_GT(file.size(), 3 * backup::kStreamBlock);
  ASSERT_TRUE(import_backup(out("big.qvx_bak")).ok);
  auto live = account.connect();
  EXPECT_EQ(restored_rows(), all_rows(live));

  for (const char* name : {"matchmaker_restore.db.enc", "matchmaker_restore.db.account", "matchmaker_restore.db"}) {
    std::filesystem::remove(account.data_dir() / name);
  }
  file[file.size() - 100] ^= 1;
  test::write_file(out("damaged.qvx_bak"), file);
  EXPECT_EQ(import_backup(out("damaged.qvx_bak")).value,
            app_error("CRYPTO_ERROR", "加密错误: 解密失败，请检查密码是否正确"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(account.data_dir()))
    if (e.path().filename().string().find("restore") != std::string::npos) left.push_back(e.path().filename());
  EXPECT_TRUE(left.empty()) << left.front();
}

// An export killed midway leaves its temporary file beside the target; the next export of that
// target clears it, and leaves alone what is not a leftover of its own: another target's, a live
// process's, and names that only look alike.
// A real export process killed mid-write: a `corvalen --serve` device whose temporary file is a
// pipe that we read a little of and then stop, so that the kill lands inside the write. The
// temporary file beside out(name) stays, as the kill left it.
void BackupTest::kill_export_midway(test::ServedDevice& device, const std::string& name) {
  auto tenant = session.cloud.create_tenant("李老板");
  device.login(tenant.admin);
  // Far more than a pipe holds, so that the export is inside its write when it dies.
  EXPECT_EQ(device.ipc("save_settings", {{"settings", {{"bulk", std::string(1'000'000, 'z')}}}}), nullptr);
  const pid_t pid = device.process().pid();
  const auto killed_tmp = files.path() / fmt::format(".{}.{}-1.tmp", name, pid);
  EXPECT_EQ(::mkfifo(killed_tmp.c_str(), 0600), 0);
  const int pipe = ::open(killed_tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(pipe, 0);
  std::atomic<bool> answered{false};
  std::thread exporter([&] {
    (void)device.try_ipc("export_encrypted_backup", {{"password", "口令"}, {"savePath", out(name)}, {"enableEscrow", false}});
    answered = true;
  });
  // Until the export has written a first piece into the pipe (it then waits for us to read on).
  pollfd ready{pipe, POLLIN, 0};
  while (!answered && ::poll(&ready, 1, 100) == 0) {
  }
  char some[4096];
  const ssize_t got = ::read(pipe, some, sizeof some);
  device.process().signal(SIGKILL);
  device.process().wait();  // reaped, as the launcher of a killed app does
  exporter.join();
  ::close(pipe);
  EXPECT_GT(got, 0) << "the export started writing";
  EXPECT_TRUE(std::filesystem::exists(killed_tmp)) << "the killed export left its temporary file";
  EXPECT_FALSE(std::filesystem::exists(out(name)));
}

TEST_F(BackupTest, TheNextExportClearsWhatAKilledExportLeftBehind) {
  test::ServedDevice device(session.cloud);
  kill_export_midway(device, "keep.qvx_bak");
  ASSERT_FALSE(HasFailure());

  const std::vector<std::string> kept = {
      ".other.qvx_bak.1-1.tmp",                                    // another target's
      ".keep.qvx_bak.1-7.tmp",                                     // a live process's (init)
      ".keep.qvx_bak.x-1.tmp", ".keep.qvx_bak.tmp", "keep.qvx_bak.1-1.tmp", "notes.tmp"};
  for (const auto& name : kept) test::write_file(files.path() / name, "x");
  ASSERT_TRUE(export_backup(out("keep.qvx_bak"), false).ok);

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(files.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = kept;
  expected.push_back("keep.qvx_bak");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  ASSERT_TRUE(import_backup(out("keep.qvx_bak")).ok);
}

// Wherever the user saved it, a killed export's temporary file goes at the next start of its
// installation, and at the next export under any name; the list of exports under way goes with it.
TEST_F(BackupTest, AKilledExportsTemporaryFileGoesAtTheNextStartOrAtAnExportOfAnotherName) {
  test::ServedDevice device(session.cloud);
  kill_export_midway(device, "gone.qvx_bak");
  ASSERT_FALSE(HasFailure());
  const auto device_data = device.data_dir();
  const auto under_way = device_data / backup::kExportsUnderWayFile;
  ASSERT_TRUE(std::filesystem::exists(under_way)) << "the killed export is still listed";
  temp_file_cleanup_task(device_data);  // the start of the device that was killed
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(files.path())) names.push_back(e.path().filename());
  EXPECT_TRUE(names.empty()) << names.front();
  EXPECT_FALSE(std::filesystem::exists(under_way));

  // This installation lists an export that a process no longer running left midway.
  const auto left = files.path() / ".old.qvx_bak.2147483646-1.tmp";
  test::write_file(left, "half a backup");
  test::write_file(account.data_dir() / backup::kExportsUnderWayFile, json::array({out("old.qvx_bak")}).dump());
  ASSERT_TRUE(export_backup(out("new.qvx_bak"), false).ok);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(out("new.qvx_bak")));
  EXPECT_FALSE(std::filesystem::exists(account.data_dir() / backup::kExportsUnderWayFile)) << "nothing under way now";
}

// The start removes every plain copy of a backup's database that a login or an import ended midway
// left in the data folder; a restore staged by another account, sealed and marked, waits for it.
TEST(RestoreLeftovers, TheStartRemovesPlainRestoreCopiesAndKeepsAStagedRestore) {
  test::TempDir data;
  const std::vector<std::string> plain = {"matchmaker_restore.db", "matchmaker_restore.db.tmp",
                                          "matchmaker_restore.db.stale", ".matchmaker_restore.db.2147483646-1.tmp"};
  for (const auto& name : plain) test::write_file(data.path() / name, std::string("SQLite format 3\0客户甲", 20));
  test::write_file(data.path() / "matchmaker_restore.db.enc", "CVDB sealed");
  test::write_file(data.path() / "matchmaker_restore.db.account", "9");
  temp_file_cleanup_task(data.path());
  for (const auto& name : plain) EXPECT_FALSE(std::filesystem::exists(data.path() / name)) << name;
  EXPECT_EQ(test::read_file(data.path() / "matchmaker_restore.db.enc"), "CVDB sealed");
  EXPECT_EQ(test::read_file(data.path() / "matchmaker_restore.db.account"), "9");
}

TEST_F(BackupTest, StaffCanNeitherExportNorImportNorRecover) {
  session.login(app, session.tenant.staff[0]);
  auto refused = [](const char* op) {
    return app_error("UNKNOWN_ERROR", fmt::format("错误: 权限不足：操作 '{}' 需要管理员权限，当前角色为 Staff", op));
  };
  EXPECT_EQ(export_backup(out("s.qvx_bak"), true).value, refused("导出加密备份"));
  EXPECT_EQ(import_backup(out("s.qvx_bak")).value, refused("导入加密备份"));
  EXPECT_EQ(invoke(app, "recover_from_escrow", {{"escrowKeyPath", out("k")}, {"backupPath", out("s.qvx_bak")}}).value,
            refused("托管凭证恢复"));
  EXPECT_TRUE(std::filesystem::is_empty(files.path()));
}

}  // namespace
}  // namespace corvalen
