// A backup taken on one computer and restored on a second computer of the same account. Each
// `corvalen --serve` process has its own credential store, so its own master key, and each login
// escrows that key: by the time the backup is restored, the account's current escrow is the second
// computer's key. The restored contact values are sealed under the first computer's key; the
// cloud's earlier escrow of it opens them, and they are sealed again under the second's.
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/served_device.hpp"
#include "support/test_support.hpp"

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

TEST(BackupOnANewComputer, TheFirstComputersEscrowedKeyOpensTheRestoredContactsOnTheSecond) {
  CloudStandIn cloud;
  const CloudAccount admin = cloud.create_tenant("王主管").admin;

  ServedDevice first(cloud);
  log_in(first, cloud, admin);
  ASSERT_TRUE(escrow_is_from(first, cloud, admin)) << "the first computer's login escrowed nothing";
  auto added = first.ipc("add_member", {{"data",
                                         {{"name", "林小姐"},
                                          {"gender", "female"},
                                          {"birthDate", "1994-05-12"},
                                          {"phone", "13812345678"},
                                          {"wechat", "wx_lin01"},
                                          {"matchmakerId", admin.matcher_db_id}}}});
  ASSERT_TRUE(added.is_number_integer()) << added.dump();
  const std::int64_t id = added.get<std::int64_t>();
  TempDir folder;
  const std::string backup = (folder.path() / "资料.qvx_bak").string();
  auto exported =
      first.ipc("export_encrypted_backup", {{"password", "备份口令"}, {"savePath", backup}, {"enableEscrow", false}});
  ASSERT_TRUE(exported.is_null()) << exported.dump();

  ServedDevice second(cloud);
  log_in(second, cloud, admin);
  ASSERT_TRUE(escrow_is_from(second, cloud, admin)) << "the second computer's login did not replace the escrow";
  auto imported = second.ipc("import_secure_backup", {{"password", "备份口令"}, {"filePath", backup}});
  ASSERT_TRUE(imported.is_null()) << imported.dump();
  ASSERT_TRUE(second.ipc("close_user_db").is_null());
  log_in(second, cloud, admin);  // the login puts the restored database in place

  json restored = detail(second, admin, id);
  ASSERT_EQ(restored["name"], "林小姐") << restored.dump();
  EXPECT_EQ(restored["phone"], "«unreadable»") << "the second computer's own key opened the first's contacts?";

  auto report = second.ipc("reseal_restored_contacts", {{"authToken", admin.token}});
  EXPECT_EQ(report, (json{{"outcome", "resealed"}, {"resealed", 2}, {"stillUnreadable", 0}}));
  json read = detail(second, admin, id);
  EXPECT_EQ(read["phone"], "13812345678");
  EXPECT_EQ(read["wechat"], "wx_lin01");

  // Sealed under the second computer's key now: they read after its next login too.
  ASSERT_TRUE(second.ipc("close_user_db").is_null());
  log_in(second, cloud, admin);
  EXPECT_EQ(detail(second, admin, id)["phone"], "13812345678");
}

}  // namespace
}  // namespace corvalen::test
