// The quota drift scan against the stand-in: seeded local rows and cloud identities, each verdict,
// the counts, who is scanned, the pause, who may scan, and a logout in the middle of a scan.
#include "team_fixture.hpp"

#include <future>

#include "commands/matchmaker/quota_drift.hpp"
#include "domain/identity.hpp"
#include "runtime/task_owner.hpp"
#include "support/eventually.hpp"
#include "support/short_pauses.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

class QuotaDrift : public TeamTest {
 protected:
  IpcReply scan(json args = {{"maxPerMinute", 0}}) { return call("scan_matchmaker_quota_drift", std::move(args)); }
  void cloud_quota(std::int64_t id, std::int64_t quota) {
    ASSERT_EQ(cloud_call("PATCH", identity_path(id), session.tenant.admin.token, {{"energy_quota", quota}}).status, 200);
  }
  // The identity read of a made-up id answers `status` with `body`.
  void script_identity(std::int64_t id, int status, const std::string& body) {
    session.cloud.fault(identity_path(id), status, body);
  }
};

TEST_F(QuotaDrift, EveryWorkingStaffMemberGetsOneVerdict) {
  cloud_quota(staff_id(0), 200);
  add_matchmaker(staff_id(0), "甲", "200", 1);     // in_sync
  add_matchmaker(staff_id(1), "乙", "0", 1);       // divergent: the cloud has -1
  add_matchmaker(staff_id(2), "丙", "'text'", 0);  // ambiguous (-1)
  add_matchmaker(8000, "未注册", "-1", 1);          // the cloud knows no such matchmaker
  add_matchmaker(8001, "丁", "200", 0);            // ambiguous_non_default
  add_matchmaker(8002, "戊", "0", 0);              // ambiguous_non_default
  add_matchmaker(8003, "己", "200", 1);            // in_sync although the cloud's flag is false
  add_matchmaker(8004, "庚", "5", 1);
  add_matchmaker(8005, "辛", "5", 1);
  add_matchmaker(8006, "壬", "5", 1);
  add_matchmaker(8007, "癸", "5", 1);
  add_matchmaker(8008, "子", "5", 1);
  add_matchmaker(8009, "丑", "5", 0);
  script_identity(8001, 200, R"({"energy_quota":-1,"energy_quota_configured":true})");
  script_identity(8002, 200, R"({"energy_quota":0,"energy_quota_configured":true})");
  script_identity(8003, 200, R"({"energy_quota":200,"energy_quota_configured":false,"other":1})");
  script_identity(8004, 200, R"({"energy_quota":5.0,"energy_quota_configured":true})");
  script_identity(8005, 200, R"({"energy_quota":5})");
  script_identity(8006, 404, R"({"code":"OTHER"})");
  script_identity(8007, 404, "not json");
  script_identity(8008, 500, "{}");
  script_identity(8009, 403, R"({"code":"FORBIDDEN"})");
  // Not scanned: resigned, placeholders, administrators.
  add_matchmaker(8100, "离", "5", 1, "已离职");
  add_matchmaker(8101, "占", "5", 1, "未激活");
  add_matchmaker(admin_id(), "王老板", "5", 1, "在职", "管理员");

  auto r = scan();
  ASSERT_TRUE(r.ok) << r.value;
  auto entry = [](std::int64_t id, const char* name, std::int64_t local, int configured, json cloud, json cloud_flag,
                  const char* verdict) {
    return json{{"id", id},           {"name", name},       {"localEnergy", local}, {"localConfigured", configured},
                {"cloudEnergy", cloud}, {"cloudConfigured", cloud_flag}, {"verdict", verdict}};
  };
  json expected_entries = json::array({
      entry(staff_id(0), "甲", 200, 1, 200, true, "in_sync"),
      entry(staff_id(1), "乙", 0, 1, -1, false, "divergent"),
      entry(staff_id(2), "丙", -1, 0, -1, false, "ambiguous"),
      entry(8000, "未注册", -1, 1, nullptr, nullptr, "not_registered"),
      entry(8001, "丁", 200, 0, -1, true, "ambiguous_non_default"),
      entry(8002, "戊", 0, 0, 0, true, "ambiguous_non_default"),
      entry(8003, "己", 200, 1, 200, false, "in_sync"),
      entry(8004, "庚", 5, 1, nullptr, nullptr, "read_failed"),
      entry(8005, "辛", 5, 1, nullptr, nullptr, "read_failed"),
      entry(8006, "壬", 5, 1, nullptr, nullptr, "read_failed"),
      entry(8007, "癸", 5, 1, nullptr, nullptr, "read_failed"),
      entry(8008, "子", 5, 1, nullptr, nullptr, "read_failed"),
      entry(8009, "丑", 5, 0, nullptr, nullptr, "read_failed"),
  });
  // Staff ids come from the cloud and are below the made-up ones, so the order is by id.
  ASSERT_LT(staff_id(2), 8000);
  EXPECT_EQ(r.value["entries"], expected_entries);
  json counts = r.value;
  counts.erase("entries");
  EXPECT_EQ(counts, (json{{"columnPresent", true}, {"total", 13}, {"ambiguous", 3}, {"ambiguousNonDefault", 2},
                          {"divergent", 1}, {"inSync", 2}, {"notRegistered", 1}, {"readFailed", 6}}));
  EXPECT_TRUE(r.wire.starts_with(R"({"columnPresent":true,"total":13,"ambiguous":3,"ambiguousNonDefault":2,)"
                                 R"("divergent":1,"inSync":2,"notRegistered":1,"readFailed":6,"entries":[{"id":)"))
      << r.wire;

  // The scan wrote nothing.
  EXPECT_EQ(column(staff_id(2), "allocated_energy"), "text:text");
  EXPECT_EQ(column(8001, "allocated_energy_configured"), "integer:0");

  // Without the cloud every read fails, and the scan still answers.
  session.cloud.stop();
  auto offline = scan();
  ASSERT_TRUE(offline.ok) << offline.value;
  EXPECT_EQ(offline.value["readFailed"], 13);
  session.cloud.start();
}

TEST_F(QuotaDrift, ManyRowsAreReadPageByPage) {
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 449) "
       "INSERT INTO matchmakers (id, name, role, status) SELECT 10000 + i, 'm' || i, '红娘', '在职' FROM n");
  // With the cloud away every read fails at once: one entry each, in id order, over three pages.
  session.cloud.stop();
  auto r = scan({{"maxPerMinute", 60001}});
  session.cloud.start();
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(r.value["total"], 450);
  EXPECT_EQ(r.value["readFailed"], 450);
  for (int i = 0; i < 450; ++i) ASSERT_EQ(r.value["entries"][i]["id"], 10000 + i);
}

TEST_F(QuotaDrift, ThePauseSpreadsTheReadsOverAMinute) {
  using std::chrono::milliseconds;
  EXPECT_EQ(quota_drift_pause(25), milliseconds(2400));
  EXPECT_EQ(quota_drift_pause(7), milliseconds(8571));
  EXPECT_EQ(quota_drift_pause(60000), milliseconds(1));
  EXPECT_EQ(quota_drift_pause(0), milliseconds(0));
  EXPECT_EQ(quota_drift_pause(60001), milliseconds(0));

  for (json bad : {json(-1), json(1.5), json(4294967296LL), json("25")}) {
    auto r = scan({{"maxPerMinute", bad}});
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_TRUE(r.value.is_string()) << r.value;
  }
}

// The scan is a task of the account: a logout during one ends the pause it is in and waits for the
// scan to end, so nothing of it reads the cloud, or the closed database, after the logout.
TEST_F(QuotaDrift, ALogoutDuringAScanEndsItsPauseAndTheScan) {
  constexpr int kRows = 40;
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows - 1) +
       ") INSERT INTO matchmakers (id, name, role, status) SELECT 10000 + i, 'm' || i, '红娘', '在职' FROM n");
  // 500 ms before each read, held here until the logout ends the pause.
  test::ShortPauses pauses;
  pauses.hold();
  auto scanning = std::async(std::launch::async, [&] { return scan({{"maxPerMinute", 120}}); });
  ASSERT_TRUE(eventually([&] { return pauses.waiting() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(pauses.requested().front(), std::chrono::milliseconds(500));

  // The logout as the page sends it. (This fixture's database is opened without the account's
  // sealing key, so the seal at its end fails; the account's tasks are stopped before that.)
  (void)call("close_user_db");
  EXPECT_FALSE(app.shared_pool->get());
  // Once the logout has returned, no task of the account runs: the scan ended within it.
  EXPECT_EQ(runtime::account_tasks().running(), 0u);
  auto r = scanning.get();
  EXPECT_EQ(r.value, app_error("UNKNOWN_ERROR", "错误: 额度漂移扫描已中止：账号已退出登录"));
  EXPECT_EQ(session.cloud.requests("GET", identity_path(10000 + kRows - 1)), 0u);
}

TEST_F(QuotaDrift, OnlyAnAdministratorScansAndAnOldSchemaHasNothingToScan) {
  add_matchmaker(staff_id(0), "甲", "5", 1);
  session.login(app, staff(0));
  EXPECT_EQ(scan().value,
            app_error("UNKNOWN_ERROR", "错误: 权限不足：操作 '额度漂移扫描' 需要管理员权限，当前角色为 Staff"));

  // Without a login token nothing is asked of the cloud.
  session.login(app, session.tenant.admin);
  cache_auth_token("");
  EXPECT_EQ(scan().value, app_error("UNKNOWN_ERROR", "错误: 未登录：漂移扫描要逐人读云端额度，请先登录管理员账号"));

  // An old schema has nothing to compare, and needs no token for that.
  exec("ALTER TABLE matchmakers DROP COLUMN allocated_energy_configured");
  auto r = scan();
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.wire,
            R"({"columnPresent":false,"total":0,"ambiguous":0,"ambiguousNonDefault":0,"divergent":0,"inSync":0,)"
            R"("notRegistered":0,"readFailed":0,"entries":[]})");

  app.shared_pool->take();
  EXPECT_EQ(scan().value, app_error("CONFIG_ERROR", "配置错误: 数据库未初始化，请先登录"));
}

}  // namespace
}  // namespace corvalen::test
