// A backup taken on one computer and restored on a second computer of the same account. Each
// `corvalen --serve` process has its own credential store, so its own master key and its own
// pepper, and each login escrows that key: by the time the backup is restored, the account's
// current escrow is the second computer's key. The restored contact values are sealed under the
// first computer's key and hashed under its pepper; the login that puts the backup in place reads
// them again by itself: the cloud's earlier escrow of the first key opens them, they are sealed
// again under the second's key and hashed under its pepper, and the page only reads how it went.
#include <functional>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/served_device.hpp"
#include "support/test_support.hpp"
#include "utils/time.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

constexpr std::chrono::seconds kCeiling{60};

// The page's steps after a login; the device is registered before the account opens, so the
// login's own escrow upload goes through at its first attempt.
void log_in(ServedDevice& device, const CloudStandIn& cloud, const CloudAccount& account) {
  device.ipc("set_auth_token", {{"token", account.token}, {"matcherDbId", account.matcher_db_id}});
  auto registered =
      device.ipc("register_device", {{"apiBaseUrl", cloud.base_url()}, {"authToken", account.token}, {"platform", "desktop"}});
  ASSERT_TRUE(registered.is_object()) << registered.dump();
  device.ipc("init_user_db", {{"userId", account.matcher_db_id}});
  auto salt = device.ipc("fetch_cloud_salt", {{"apiBaseUrl", cloud.base_url()}, {"authToken", account.token}});
  ASSERT_EQ(salt["available"], true) << salt.dump();
}

// Waits until the account's escrow is the key that `device` uploaded.
bool escrow_is_from(ServedDevice& device, const CloudStandIn& cloud, const CloudAccount& account) {
  const json id = device.ipc("get_device_id");
  return eventually(
      [&] {
        auto status = device.ipc("check_escrow_status", {{"apiBaseUrl", cloud.base_url()}, {"authToken", account.token}});
        return status.is_object() && status.value("escrowed", false) && status["device_id"] == id;
      },
      kCeiling);
}

json detail(ServedDevice& device, const CloudAccount& account, std::int64_t id) {
  return device.ipc("get_member_by_id", {{"id", id}, {"matchmakerId", account.matcher_db_id}});
}

// Waits until the page's status of the restored contacts meets `until`; the last status read.
json restored_status(ServedDevice& device, const std::function<bool(const json&)>& until) {
  json status;
  eventually(
      [&] {
        status = device.ipc("restored_contacts_status");
        return until(status);
      },
      kCeiling);
  return status;
}
bool settled(const json& s) { return s.is_object() && (s["state"] == "done" || s["state"] == "failed"); }

// What the hall and the form ask once the contacts read: the search by phone and by WeChat id, and
// the duplicate check (with the number spelled otherwise).
void finds_the_client(ServedDevice& device, const CloudAccount& account, std::int64_t id) {
  for (const char* keyword : {"13812345678", "wx_lin01"}) {
    auto page = device.ipc("get_members", {{"filter", {{"keyword", keyword}}}, {"matchmakerId", account.matcher_db_id}});
    ASSERT_TRUE(page.is_object()) << page.dump();
    EXPECT_EQ(page["total"], 1) << keyword << ": " << page.dump();
    if (page["data"].size() == 1) {
      EXPECT_EQ(page["data"][0]["id"], id) << keyword;
    }
  }
  auto phone = device.ipc("check_duplicate_contact", {{"phone", "138 1234 5678"}, {"matchmakerId", account.matcher_db_id}});
  ASSERT_TRUE(phone.is_string()) << phone.dump();
  EXPECT_EQ(phone.get<std::string>().rfind("该手机号已存在", 0), 0u) << phone.dump();
  auto wechat = device.ipc("check_duplicate_contact", {{"wechat", "wx_lin01"}, {"matchmakerId", account.matcher_db_id}});
  ASSERT_TRUE(wechat.is_string()) << wechat.dump();
  EXPECT_EQ(wechat.get<std::string>().rfind("该微信号已存在", 0), 0u) << wechat.dump();
}

// The first computer adds a client and exports a backup; the second, logged in, imports it and
// logs in again, which puts it in place. The client's id.
std::int64_t restore_on_second(ServedDevice& first, ServedDevice& second, const CloudStandIn& cloud,
                               const CloudAccount& admin, const TempDir& folder) {
  auto added = first.ipc("add_member", {{"data",
                                         {{"name", "林小姐"},
                                          {"gender", "female"},
                                          {"birthDate", "1994-05-12"},
                                          {"phone", "13812345678"},
                                          {"wechat", "wx_lin01"},
                                          {"matchmakerId", admin.matcher_db_id}}}});
  EXPECT_TRUE(added.is_number_integer()) << added.dump();
  const std::string backup = (folder.path() / "资料.qvx_bak").string();
  auto exported =
      first.ipc("export_encrypted_backup", {{"password", "备份口令"}, {"savePath", backup}, {"enableEscrow", false}});
  EXPECT_TRUE(exported.is_null()) << exported.dump();
  auto imported = second.ipc("import_secure_backup", {{"password", "备份口令"}, {"filePath", backup}});
  EXPECT_TRUE(imported.is_null()) << imported.dump();
  EXPECT_TRUE(second.ipc("close_user_db").is_null());
  log_in(second, cloud, admin);  // the login puts the restored database in place
  return added.is_number_integer() ? added.get<std::int64_t>() : 0;
}

TEST(BackupOnANewComputer, TheLoginThatRestoresReadsAndIndexesTheContactsByItself) {
  CloudStandIn cloud;
  const CloudAccount admin = cloud.create_tenant("王主管").admin;
  ServedDevice first(cloud);
  log_in(first, cloud, admin);
  ASSERT_TRUE(escrow_is_from(first, cloud, admin)) << "the first computer's login escrowed nothing";
  ServedDevice second(cloud);
  log_in(second, cloud, admin);
  ASSERT_TRUE(escrow_is_from(second, cloud, admin)) << "the second computer's login did not replace the escrow";
  TempDir folder;
  const std::int64_t id = restore_on_second(first, second, cloud, admin, folder);

  json status = restored_status(second, settled);
  EXPECT_EQ(status, (json{{"state", "done"}, {"reason", nullptr}, {"resealed", 2}, {"stillUnreadable", 0},
                          {"reindexed", 1}, {"retryAt", nullptr}}));
  json read = detail(second, admin, id);
  EXPECT_EQ(read["phone"], "13812345678");
  EXPECT_EQ(read["wechat"], "wx_lin01");
  finds_the_client(second, admin, id);
  EXPECT_EQ(cloud.requests("POST", "/api/v1/escrow/master-key/recover-all"), 1u);

  // Sealed under the second computer's key now: they read after its next login too, with nothing
  // left to do.
  ASSERT_TRUE(second.ipc("close_user_db").is_null());
  log_in(second, cloud, admin);
  EXPECT_EQ(detail(second, admin, id)["phone"], "13812345678");
  EXPECT_EQ(second.ipc("restored_contacts_status")["state"], "none");
}

// No computer's key reached the escrow (the cloud refused every upload): the page learns why, and
// what to do. Once the first computer has escrowed its key at a login, a retry can read them; one
// that meets the cloud's limit of recoveries says when it tries again.
TEST(BackupOnANewComputer, WithoutTheBackupsKeyInEscrowThePageIsToldAndARetryReadsThemLater) {
  CloudStandIn cloud;
  const CloudAccount admin = cloud.create_tenant("王主管").admin;
  cloud.fault("/api/v1/escrow/master-key", 500);
  ServedDevice first(cloud);
  log_in(first, cloud, admin);
  ServedDevice second(cloud);
  log_in(second, cloud, admin);
  TempDir folder;
  const std::int64_t id = restore_on_second(first, second, cloud, admin, folder);

  json status = restored_status(second, settled);
  EXPECT_EQ(status, (json{{"state", "failed"}, {"reason", "no_escrow"}, {"resealed", 0}, {"stillUnreadable", 2},
                          {"reindexed", 0}, {"retryAt", nullptr}}));
  EXPECT_EQ(detail(second, admin, id)["phone"], "«unreadable»");
  EXPECT_TRUE(second.ipc("check_duplicate_contact", {{"phone", "13812345678"}, {"matchmakerId", admin.matcher_db_id}})
                  .is_null())
      << "the duplicate check found a number it cannot read";

  // What the page tells the user to do: the first computer logs in with the cloud reachable.
  cloud.clear_faults();
  ASSERT_TRUE(first.ipc("close_user_db").is_null());
  log_in(first, cloud, admin);
  ASSERT_TRUE(escrow_is_from(first, cloud, admin));

  // Two refusals by the cloud's limit: the retry's run meets one and says when it tries again; a
  // second retry cuts that wait short and meets the other. The logout stops the waiting run, and the
  // next login runs it again by itself.
  const std::string recover_all = "/api/v1/escrow/master-key/recover-all";
  cloud.fault(recover_all, 429, R"({"code":"RATE_LIMITED","message":"at most 3 recoveries an hour"})", 2);
  auto limited = [](const json& s) { return s.is_object() && s["reason"] == "rate_limited"; };
  auto retried = second.ipc("retry_restored_contacts");
  ASSERT_TRUE(retried.is_object()) << retried.dump();
  EXPECT_EQ(retried["state"], "running");
  status = restored_status(second, limited);
  ASSERT_EQ(status["state"], "failed") << status.dump();
  auto retry_at = status["retryAt"].is_string() ? timefmt::parse_rfc3339(status["retryAt"].get<std::string>())
                                                : std::nullopt;
  ASSERT_TRUE(retry_at) << status.dump();
  EXPECT_GT(*retry_at, timefmt::Clock::now() + std::chrono::minutes(50)) << "a limit of the hour, said as such";
  ASSERT_EQ(cloud.requests("POST", recover_all), 2u);

  second.ipc("retry_restored_contacts");
  ASSERT_TRUE(eventually([&] { return cloud.requests("POST", recover_all) == 3; }, kCeiling));
  ASSERT_EQ(restored_status(second, limited)["reason"], "rate_limited");
  ASSERT_TRUE(second.ipc("close_user_db").is_null());
  EXPECT_EQ(second.process().stdout_text().find("[Runtime] 后台任务未按时结束"), std::string::npos)
      << "the logout waited for the run's wait";

  log_in(second, cloud, admin);
  status = restored_status(second, [](const json& s) { return s.is_object() && s["state"] == "done"; });
  EXPECT_EQ(status["resealed"], 2) << status.dump();
  EXPECT_EQ(detail(second, admin, id)["phone"], "13812345678");
  finds_the_client(second, admin, id);
}

}  // namespace
}  // namespace corvalen::test
