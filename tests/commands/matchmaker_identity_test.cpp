// Matchmaker rows and the cloud's identities: apply_cloud_identity and ensure_matchmaker_rows
// through the dispatcher against the stand-in's invitation list, and the background name push.
#include <gtest/gtest.h>

#include <regex>

#include "commands/matchmaker/identity.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "runtime/task_owner.hpp"
#include "support/account_db.hpp"
#include "support/cloud_session.hpp"
#include "support/eventually.hpp"
#include "support/fault_proxy.hpp"
#include "support/ipc.hpp"
#include "support/isolated_home.hpp"
#include "support/process.hpp"
#include "support/short_pauses.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using test::invoke;

json app_error(std::string_view code, std::string_view text) { return json{{"error", code}, {"message", text}}; }

// Tests start logged in as the tenant's administrator; one that needs a staff member logs in again
// over that. The order of the members matters: the home is in place before the session and the app
// are built, and account needs both app and the tenant's id.
class MatchmakerIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { session.login(app, session.tenant.admin); }

  std::int64_t admin_id() const { return session.tenant.admin.matcher_db_id; }
  std::int64_t staff_id(std::size_t i = 0) const { return session.tenant.staff[i].matcher_db_id; }

  struct Row {
    std::string name, role, status, created_at, updated_at;
    std::string energy;  // typeof:value
    std::optional<std::int64_t> parent;
  };
  // Reads over a connection of its own, and so sees what a command has committed. nullopt means
  // there is no row with this id.
  std::optional<Row> row(std::int64_t id) {
    auto c = account.connect();
    // SQLite gives a type to each value, so typeof shows whether the allowance was really stored
    // as an integer: -1 reads as integer:-1.
    auto st = c.prepare(
        "SELECT name, role, status, created_at, updated_at, typeof(allocated_energy) || ':' || allocated_energy, "
        "parent_matchmaker_id FROM matchmakers WHERE id = ?");
    st->bind_all(id);
    if (!*st->step()) return std::nullopt;
    return Row{st->get_text(0), st->get_text(1), st->get_text(2), st->get_text(3), st->get_text(4), st->get_text(5),
               st->get_opt_int(6)};
  }
  test::IpcReply apply(json args) { return invoke(app, "apply_cloud_identity", std::move(args)); }
  // The base address ends in a slash on purpose: the command has to cope with it, as a doubled
  // slash is no path of the cloud.
  test::IpcReply ensure(json rows) {
    return invoke(app, "ensure_matchmaker_rows",
                  {{"rows", std::move(rows)}, {"apiBaseUrl", session.cloud.base_url() + "/"},
                   {"authToken", session.tenant.admin.token}});
  }
  // The next invitation list the cloud answers with.
  void script_invitations(const json& invitations) {
    session.cloud.fault("/api/v1/matchmaker-invitations", 200, json{{"invitations", invitations}}.dump(), 1);
  }
  std::int64_t audit_count() {
    auto c = account.connect();
    return **c.query_int("SELECT count(*) FROM audit_log WHERE event_type = 'admin.matchmaker.row_restore'");
  }

  test::IsolatedHome outer_home;
  test::CloudSession session{{"李红娘", "赵红娘"}};
  test::TestApp app;
  test::AccountDb account{app, session.tenant.admin.matcher_db_id};
};

TEST_F(MatchmakerIdentityTest, ApplyWritesOnlyARealChange) {
  {
    auto c = account.connect();
    // 'old' is no timestamp, so the check after the loop shows that a real change has replaced it.
    ASSERT_TRUE(c.execute("INSERT INTO matchmakers (id, name, allocated_energy, updated_at) VALUES (?, '李红娘', 5, 'old')",
                          staff_id()));
  }
  struct Case {
    json args;
    bool changed;
    std::string name, energy;
  } cases[] = {
      {{{"name", "  "}}, false, "李红娘", "integer:5"},
      {{{"name", nullptr}, {"energyQuota", -2}}, false, "李红娘", "integer:5"},
      {{{"name", " 李红娘 "}}, false, "李红娘", "integer:5"},
      {{{"name", "\u3000李 红娘 "}}, true, "李 红娘", "integer:5"},
      {{{"energyQuota", -1}}, true, "李 红娘", "integer:-1"},
      {{{"name", "李 红娘"}, {"energyQuota", -1}}, false, "李 红娘", "integer:-1"},
      {{{"energyQuota", 0}}, true, "李 红娘", "integer:0"},
  };
  for (auto& c : cases) {
    c.args["matcherDbId"] = staff_id();
    auto r = apply(c.args);
    ASSERT_TRUE(r.ok) << c.args << r.value;
    EXPECT_EQ(r.value, c.changed) << c.args;
    auto stored = row(staff_id());
    EXPECT_EQ(stored->name, c.name) << c.args;
    EXPECT_EQ(stored->energy, c.energy) << c.args;
  }
  EXPECT_TRUE(std::regex_match(row(staff_id())->updated_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  // A stored allowance that is no integer counts as -1; an id without a row gets none.
  {
    auto c = account.connect();
    ASSERT_TRUE(c.execute("UPDATE matchmakers SET allocated_energy = 'many' WHERE id = ?", staff_id()));
  }
  EXPECT_EQ(apply({{"matcherDbId", staff_id()}, {"name", "李 红娘"}, {"energyQuota", -1}}).value, false);
  EXPECT_EQ(apply({{"matcherDbId", 424242}, {"name", "无名"}}).value, false);
  EXPECT_FALSE(row(424242));
}

TEST_F(MatchmakerIdentityTest, StaffMayApplyOnlyTheirOwnIdentity) {
  session.login(app, session.tenant.staff[0]);
  {
    auto c = account.connect();
    ASSERT_TRUE(c.execute("INSERT INTO matchmakers (id, name) VALUES (?, 'a'), (?, 'b')", staff_id(0), staff_id(1)));
  }
  EXPECT_EQ(apply({{"matcherDbId", staff_id(0)}, {"name", "自己"}}).value, true);
  EXPECT_EQ(apply({{"matcherDbId", staff_id(1)}, {"name", "别人"}}).value,
            app_error("UNKNOWN_ERROR", "错误: 权限不足：操作 '同步红娘身份' 需要管理员权限，当前角色为 Staff"));
  // The list is empty, so it is the role that is refused and not a row.
  EXPECT_EQ(ensure(json::array()).value,
            app_error("UNKNOWN_ERROR", "错误: 权限不足：操作 '恢复红娘记录' 需要管理员权限，当前角色为 Staff"));
  EXPECT_EQ(row(staff_id(1))->name, "b");

  // Without the pool the commands are back in the state before a login. The session is still the
  // staff member's, yet ensure now answers with the database error, so the database is asked for
  // before the role is checked.
  app.shared_pool->take();
  const json no_db = app_error("CONFIG_ERROR", "配置错误: 数据库未初始化，请先登录");
  EXPECT_EQ(apply({{"matcherDbId", staff_id(0)}, {"name", "x"}}).value, no_db);
  EXPECT_EQ(ensure(json::array()).value, no_db);
}

TEST_F(MatchmakerIdentityTest, EnsureRebuildsAcceptedRowsUnderTheAdministratorOnce) {
  auto r = ensure(json::array({{{"id", staff_id(0)}, {"name", " 李红娘 "}, {"extra", 1}}, json::array({staff_id(1), "赵红娘"})}));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.wire, R"({"restored":2,"skippedUnknown":[]})");
  auto rebuilt = row(staff_id(0));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->name, "李红娘");
  EXPECT_EQ(rebuilt->role, "红娘");
  EXPECT_EQ(rebuilt->status, "在职");
  // The request names no allowance, and the rebuilt row gets -1.
  EXPECT_EQ(rebuilt->energy, "integer:-1");
  EXPECT_EQ(rebuilt->parent, admin_id());
  // The fraction may be missing or have three, six or nine digits, depending on the clock's value.
  // This form has a T and an offset, unlike the updated_at that an applied change writes.
  EXPECT_TRUE(std::regex_match(rebuilt->created_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << rebuilt->created_at;
  EXPECT_EQ(row(admin_id())->role, "管理员");  // the anchor row of the edges
  {
    auto c = account.connect();
    // Ordered by rowid, so the first event is that of the first row sent. The matchmaker's id is
    // in matcher_db_id, and target_id stays NULL.
    auto st = c.prepare("SELECT matcher_db_id, target_id, payload FROM audit_log WHERE event_type = "
                        "'admin.matchmaker.row_restore' ORDER BY rowid");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->get_int(0), staff_id(0));
    EXPECT_TRUE(st->is_null(1));
    EXPECT_EQ(st->get_text(2), R"({"name":"李红娘"})");
  }

  // Present rows are neither counted nor audited again, but get their edge back.
  {
    auto c = account.connect();
    ASSERT_TRUE(c.execute("UPDATE matchmakers SET parent_matchmaker_id = NULL WHERE id = ?", staff_id(0)));
  }
  // Sent under another name: the row that is there keeps its own, and only the missing edge is
  // written.
  auto again = ensure(json::array({{{"id", staff_id(0)}, {"name", "改名"}}}));
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.wire, R"({"restored":0,"skippedUnknown":[]})");
  EXPECT_EQ(row(staff_id(0))->parent, admin_id());
  EXPECT_EQ(row(staff_id(0))->name, "李红娘");
  // Still the two events of the first call.
  EXPECT_EQ(audit_count(), 2);
}

TEST_F(MatchmakerIdentityTest, TheCloudsAccountStateDecidesTheStatusOrSkipsTheRow) {
  auto invitation = [](std::int64_t id, const char* status, std::optional<std::string> account_status) {
    json inv = {{"invitation_token", "t"}, {"local_matchmaker_id", id}, {"status", status}};
    // For nullopt the key is left out altogether, not sent as null.
    if (account_status) inv["account_status"] = *account_status;
    return inv;
  };
  // Only the exact words count: active gives a serving matchmaker, disabled and banned one who has
  // left, while "Active" and "retired" are unknown and skip the row. In the last case one readable
  // state is enough, although a second entry for the same id has none.
  struct Case {
    json invitations;
    std::optional<std::string> status;  // none: not rebuilt
    // Set where a used invitation has a missing or unknown account state. A pending invitation
    // also leaves the row out, but is not reported as skipped.
    bool skipped;
  } cases[] = {
      {json::array({invitation(7, "used", "active")}), "在职", false},
      {json::array({invitation(7, "used", "disabled")}), "已离职", false},
      {json::array({invitation(7, "used", "banned")}), "已离职", false},
      {json::array({invitation(7, "used", "Active")}), std::nullopt, true},
      {json::array({invitation(7, "used", "retired")}), std::nullopt, true},
      {json::array({invitation(7, "used", std::nullopt)}), std::nullopt, true},
      {json::array({invitation(7, "pending", "active")}), std::nullopt, false},
      {json::array({invitation(7, "used", "active"), invitation(7, "used", std::nullopt)}), "在职", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.invitations.dump());
    {
      // A row left by the case before would count as present and not be rebuilt.
      auto conn = account.connect();
      ASSERT_TRUE(conn.exec("DELETE FROM matchmakers WHERE id = 7"));
    }
    script_invitations(c.invitations);
    // New for each case, so that a warning from one cannot satisfy the next.
    log::Capture capture;
    auto r = ensure(json::array({{{"id", 7}, {"name", "七号"}}}));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["restored"], c.status ? 1 : 0);
    EXPECT_EQ(r.value["skippedUnknown"], c.skipped ? json::array({7}) : json::array());
    EXPECT_EQ(row(7) ? std::optional(row(7)->status) : std::nullopt, c.status);
    // A skipped row is logged twice, once by itself and once in the summary with the count and the
    // ids.
    EXPECT_EQ(capture.contains("[锚点行] 红娘 7 的云端账号态读不到"), c.skipped);
    EXPECT_EQ(capture.contains("[锚点行] 1 行因云端账号态读不到而未重建: [7]"), c.skipped);
  }
}

TEST_F(MatchmakerIdentityTest, EnsureReadsTheListEvenForNoRowsAndSparesTheAdministratorsOwnEdge) {
  // The fault answers only this call. That its text comes back although no row was sent shows that
  // the list was fetched.
  session.cloud.fault("/api/v1/matchmaker-invitations", 503, R"({"code":"BUSY"})", 1);
  EXPECT_EQ(ensure(json::array()).value,
            app_error("HTTP_ERROR", R"(HTTP 错误: 查询云端邀请列表失败 (HTTP 503): {"code":"BUSY"})"));
  EXPECT_FALSE(ensure(json::array({{{"id", 1.5}, {"name", "x"}}})).ok);

  script_invitations(json::array({{{"invitation_token", "t"}, {"local_matchmaker_id", admin_id()}, {"status", "used"},
                                   {"account_status", "active"}}}));
  auto self = ensure(json::array({{{"id", admin_id()}, {"name", "王老板"}}}));
  ASSERT_TRUE(self.ok) << self.value;
  // An edge here would make the administrator its own parent.
  EXPECT_EQ(row(admin_id())->parent, std::nullopt);

  // Without a known own id the rows still come back, without edges.
  clear_identity_cache();
  // An administrator's role without an id: enough to be let in, but there is no parent to write.
  set_verified_identity({std::nullopt, "admin"});
  log::Capture capture;
  auto r = ensure(json::array({{{"id", staff_id(0)}, {"name", "李红娘"}}}));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["restored"], 1);
  EXPECT_EQ(row(staff_id(0))->parent, std::nullopt);
  EXPECT_TRUE(capture.contains("[WARN] [归属边] 无法解析本机 admin matcherDbId，本次不写归属边"));
}

// Checks a pushed name where it has to arrive, at the cloud, and not in the local table.
class IdentityPushTest : public MatchmakerIdentityTest {
 protected:
  std::string cloud_name(const test::CloudAccount& a) {
    http::Client client;
    auto r = client.send({"GET", session.cloud.base_url() + "/api/user/identity", {{"Authorization", "Bearer " + a.token}},
                          ""});
    return json::parse(r->body)["name"];
  }
  std::string path(std::int64_t id) { return fmt::format("/api/v1/matchmakers/{}/identity", id); }
  // Two attempts have a single wait between them.
  std::vector<std::chrono::milliseconds> one_second() const { return {std::chrono::milliseconds(1000)}; }

  test::ShortPauses pauses;
};

// A burst of edits while the cloud is slow: the stand-in's proxy holds every name push.
class IdentityPushBurst : public IdentityPushTest {
 protected:
  static constexpr int kEdits = 120;
  static constexpr std::size_t kAccounts = 2;
  static constexpr std::size_t kFewPushes = 2;  // the drain sends two at a time
  static constexpr int kFewThreads = 8;         // its lanes, a resolver of the HTTP client
  // How long a wait may last before the test counts as failed.
  static constexpr std::chrono::seconds kCeiling{60};

  void SetUp() override {
    IdentityPushTest::SetUp();
    auto c = account.connect();
    // The edits of the burst need a stored row for each staff account.
    for (std::size_t i = 0; i < kAccounts; ++i)
      ASSERT_TRUE(c.execute("INSERT INTO matchmakers (id, name, role) VALUES (?, '红娘', '红娘')", staff_id(i)));
    // An answered request: the proxy's own threads are all there before anything is counted.
    http::Client client;
    ASSERT_TRUE(client.send({"GET", proxy.base_url() + "/api/user/identity", {}, ""}));
    // Set before the first edit, so that no push is missed in the highest count. The predicate
    // lets every request with this method and prefix count.
    proxy.watch_in_flight("PATCH", "/api/v1/matchmakers/", [](const std::string&) { return true; });
    proxy.hold("PATCH", "/api/v1/matchmakers/", 100000);
  }

  std::string name_of(int edit) const { return fmt::format("红娘{}号", edit); }
  // kEdits saves of the edit form, round the staff accounts; the last name saved for each.
  std::vector<std::string> edit_burst() {
    // Edit i goes to account i mod 2, so each gets 60 of the 120 names, and the last ones are
    // those of edit 118 for the first account and 119 for the second.
    std::vector<std::string> last(kAccounts);
    for (int i = 0; i < kEdits; ++i) {
      const std::size_t who = static_cast<std::size_t>(i) % kAccounts;
      auto r = invoke(app, "update_matchmaker",
                      {{"id", staff_id(who)}, {"payload", {{"name", name_of(i)}, {"allocated_energy", -1}}}});
      EXPECT_TRUE(r.ok) << r.value;
      last[who] = name_of(i);
    }
    return last;
  }

  // Declared before the variable that takes its address, and so destroyed after that variable is
  // put back.
  test::FaultProxy proxy{session.cloud.base_url()};
  test::ScopedEnv through{"CLOUD_PROXY_URL", proxy.base_url()};
};

TEST_F(IdentityPushBurst, AFewPushesAtATimeAndTheCloudEndsWithEachLastName) {
  // Taken after SetUp's request and before the first edit, so that the difference is what the
  // burst itself adds.
  const int before = test::own_threads();
  const auto last = edit_burst();
  // Both lanes now wait for an answer, and the remaining names have to wait behind them.
  ASSERT_TRUE(test::eventually([&] { return proxy.held() == 2; }, kCeiling)) << "held: " << proxy.held();
  EXPECT_LE(test::own_threads(), before + kFewThreads) << "threads before the burst: " << before;
  EXPECT_LE(proxy.most_in_flight(), kFewPushes);

  // The rules go first; otherwise the pushes that follow the released ones would be held in their
  // turn.
  proxy.clear_rules();
  proxy.release_held();
  // The cloud can be asked for the last names only once the drain has sent them.
  ASSERT_TRUE(runtime::account_tasks().wait_idle(std::chrono::seconds(60)));
  for (std::size_t i = 0; i < kAccounts; ++i) EXPECT_EQ(cloud_name(session.tenant.staff[i]), last[i]) << i;
  // Edits of one account that waited together left as one push: the held one and the last.
  EXPECT_LE(proxy.forwarded("PATCH", "/api/v1/matchmakers/"), 2 * kAccounts);
  // The highest count so far, so this second look also covers the pushes sent after the release.
  EXPECT_LE(proxy.most_in_flight(), kFewPushes);
  EXPECT_LE(test::own_threads(), before + kFewThreads);
}

TEST_F(IdentityPushBurst, ALogoutBreaksTheHeldPushesOffJoinsTheDrainAndDropsWhatWaited) {
  (void)edit_burst();
  // Logging out before both lanes are held could miss the case under test, a push that is stuck
  // without an answer.
  ASSERT_TRUE(test::eventually([&] { return proxy.held() == 2; }, kCeiling)) << "held: " << proxy.held();
  // The logout's stop: both lanes end within its wait although the cloud never answered them.
  EXPECT_TRUE(runtime::account_tasks().cancel_and_join(runtime::kLogoutTaskWait));
  EXPECT_EQ(runtime::account_tasks().running(), 0u);

  // Once the two broken-off requests have passed the proxy, the next login's edit is the only
  // push: the names that waited at the logout went with it.
  proxy.clear_rules();
  proxy.release_held();
  // The app has given these two up, but the proxy still passes them on once released. Waiting for
  // both keeps a late one from being taken for the next push.
  ASSERT_TRUE(test::eventually([&] { return proxy.forwarded("PATCH", "/api/v1/matchmakers/") == 2; }, kCeiling));
  ASSERT_TRUE(invoke(app, "update_matchmaker", {{"id", staff_id(1)}, {"payload", {{"name", "登录后"}, {"allocated_energy", -1}}}}).ok);
  ASSERT_TRUE(runtime::account_tasks().wait_idle(std::chrono::seconds(60)));
  // The two broken-off pushes and the new one. A name kept from before the logout would raise the
  // count.
  EXPECT_EQ(proxy.forwarded("PATCH", "/api/v1/matchmakers/"), 3u);
  EXPECT_EQ(cloud_name(session.tenant.staff[1]), "登录后");
}

TEST_F(IdentityPushTest, SendsTheNameAsItIsOnce) {
  log::Capture capture;
  // apply_cloud_identity trims a name; the push sends it with its outer spaces.
  ASSERT_TRUE(sync_matchmaker_identity(staff_id(), " 李 红娘 "));
  EXPECT_EQ(cloud_name(session.tenant.staff[0]), " 李 红娘 ");
  EXPECT_TRUE(capture.contains(fmt::format("[INFO] [CloudIdentity] 红娘 {} 姓名已同步到云端", staff_id())));
  EXPECT_FALSE(capture.contains("[WARN]"));

  // In the background, the same.
  spawn_matchmaker_identity_push(staff_id(), "后台");
  ASSERT_TRUE(runtime::account_tasks().wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(cloud_name(session.tenant.staff[0]), "后台");
}

TEST_F(IdentityPushTest, TwoFailedAttemptsEndInOneWarning) {
  // Two faults for two attempts: a third would get through and change the name, which is checked
  // at the end.
  session.cloud.fault(path(staff_id()), 500, std::nullopt, 2);
  log::Capture capture;
  auto r = sync_matchmaker_identity(staff_id(), "新名");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "云端返回 500 Internal Server Error");
  auto lines = capture.lines();
  // Each warning is cut to start at its level, which drops the part of the line before it; lines
  // of other levels are passed over.
  std::vector<std::string> warnings;
  for (const auto& l : lines)
    if (l.find("[WARN]") != std::string::npos) warnings.push_back(l.substr(l.find("[WARN]")));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "[WARN] [Sync] 红娘身份同步 attempt 1/2 failed. Retrying in 1s...",
                          fmt::format("[WARN] [CloudIdentity] 红娘 {} 身份同步云端失败（本地已保存）: 云端返回 500 "
                                      "Internal Server Error",
                                      staff_id())}));
  EXPECT_EQ(cloud_name(session.tenant.staff[0]), "李红娘");
  // One pause for two attempts: nothing is waited for after the last one.
  EXPECT_EQ(pauses.requested(), one_second());
}

TEST_F(IdentityPushTest, AFirstAttemptCutOffInTransitIsRetried) {
  test::FaultProxy proxy(session.cloud.base_url());
  proxy.cut("PATCH", path(staff_id()));
  test::ScopedEnv through("CLOUD_PROXY_URL", proxy.base_url());
  log::Capture capture;
  auto r = sync_matchmaker_identity(staff_id(), "重试后");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(capture.contains("[Sync] 红娘身份同步 attempt 1/2 failed. Retrying in 1s..."));
  EXPECT_TRUE(capture.contains("姓名已同步到云端"));
  // The attempt that was cut does not count as forwarded; only the second reached the cloud.
  EXPECT_EQ(proxy.forwarded("PATCH", path(staff_id())), 1u);
  EXPECT_EQ(cloud_name(session.tenant.staff[0]), "重试后");
  EXPECT_EQ(pauses.requested(), one_second());
}

TEST_F(IdentityPushTest, NothingIsSentWithoutALoginTokenAndTheBaseIsUsedAsItIs) {
  {
    // Limited to this block, so that the checks below run with the normal base address again.
    test::ScopedEnv slash("CLOUD_PROXY_URL", session.cloud.base_url() + "/");
    auto r = sync_matchmaker_identity(staff_id(), "x");
    ASSERT_FALSE(r);  // "//api/..." is no path of the cloud
    EXPECT_EQ(r.error(), "云端返回 404 Not Found");
  }
  clear_identity_cache();
  // The environment is a second source for the token, so clearing the login's cache alone might
  // not leave it empty.
  test::ScopedEnv no_override("SYNC_JWT_TOKEN", std::nullopt);
  ASSERT_TRUE(current_jwt_token().empty());
  log::Capture capture;
  session.cloud.fault(path(staff_id()), 500);  // would fail any request that were sent
  // Without a token there is nothing to send, and that counts as success, with no line in the log.
  EXPECT_TRUE(sync_matchmaker_identity(staff_id(), "无令牌"));
  EXPECT_TRUE(capture.lines().empty());
  // cloud_name uses the token kept in the tenant's record, so it still works after the cache was
  // cleared.
  EXPECT_EQ(cloud_name(session.tenant.staff[0]), "李红娘");
}

}  // namespace
}  // namespace corvalen
