// The cold-boot pull of a staff account driven through `pull_all_staff_data` as the page calls it
// after login: this process is the staff account's device (its own database and credential
// store), the administrator's device seals and uploads events for it through the stand-in relay.
// The page protocol's fault cases run against a scripted relay of the test's own.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "domain/http.hpp"
#include "domain/identity.hpp"
#include "support/account_db.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/sync_device.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::test {
namespace {

// The refusal text shared by three rows of the access table below: a role argument that is not
// exactly "staff" (two rows), and a login that the cloud verified under another role.
constexpr std::string_view kStaffOnly = "Cold boot sync is only for staff users";

// Data of a customer event owned by `owner`. The `id` is 7 for every client on purpose: it is the
// sender's local row number, so the receiver has to tell clients apart by client_uid, or 1,001 of
// them could not become 1,001 rows.
nlohmann::json member(const std::string& uid, std::int64_t owner, const std::string& name) {
  return {{"client_uid", uid}, {"name", name}, {"gender", "female"}, {"matchmaker_id", owner}, {"id", 7}};
}

// The staff account's side: the account database of this process, the parent edge to the
// administrator, and the login that the cloud verified.
class ColdBootTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declarations, not of this list: the relay comes first
  // because the tenant and the proxy address are taken from it, and the database and both devices
  // need the tenant.
  ColdBootTest()
      : tenant(cloud.create_tenant("王老板", {"李红娘"})),
        proxy("CLOUD_PROXY_URL", cloud.base_url()),
        db(app, tenant.staff.at(0).matcher_db_id),
        admin(tenant.admin),
        staff(tenant.staff.at(0)) {
    // An envelope is sealed to the receiver's key and signed by the sender, so both accounts need
    // their keys before a test sends its first event.
    admin.make_keys();
    staff.make_keys();
    // The handle is kept in a member so that this process stays the staff device for the whole
    // test, not just for the constructor.
    as_staff = staff.use();
    auto conn = db.connect();
    // These checks are EXPECT because gtest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(conn.execute("INSERT INTO matchmakers (id, name, role, status) VALUES (?, '王老板', '管理员', '在职')",
                             admin.id()));
    EXPECT_TRUE(conn.execute(
        "INSERT INTO matchmakers (id, name, role, status, parent_matchmaker_id) VALUES (?, '李红娘', '红娘', '在职', ?)",
        staff.id(), admin.id()));
    // The pull compares its arguments with this login, so it must be set before any test calls it.
    // The access test replaces it case by case.
    set_verified_identity({staff.id(), "staff"});
  }

  // Goes through the named command with the page's own arguments, so a test sees the same refusals
  // and the same reply text as the page. The role is a separate claim that need not agree with the
  // verified login.
  IpcReply pull(std::int64_t id, const std::string& role = "staff") {
    return invoke(app, "pull_all_staff_data", {{"matchmakerId", id}, {"role", role}});
  }
  // An answer without a value becomes -1, which cannot be mistaken for a real count of 0.
  std::int64_t count(const std::string& sql) { return db.connect().query_int(sql)->value_or(-1); }
  // A running total since the relay started, so a test notes it before a pull and compares the
  // difference afterwards.
  std::size_t relay_reads() { return cloud.requests("GET", "/api/sync/events"); }

  CloudStandIn cloud;
  CloudTenant tenant;
  ScopedEnv proxy;
  TestApp app;
  AccountDb db;
  SyncDevice admin;
  SyncDevice staff;
  // Declared last and therefore destroyed first, while the staff device it came from still exists.
  std::unique_ptr<SyncDevice::InUse> as_staff;
};

TEST_F(ColdBootTest, AnEmptyDatabasePullsTheWholeHistoryInThreePagesAndAppliesItOnce) {
  // 1,001 clients and, last of all, an edit of the first one: pages of 500, 500 and 2. The
  // account's old device had already processed the first five, which the whole history includes.
  constexpr int kClients = 1001;
  std::vector<std::string> ids;
  for (int i = 0; i < kClients; ++i) {
    auto event = sync::new_sync_event("member_created", member("c-" + std::to_string(i), staff.id(), "客户"), admin.id());
    ids.push_back(admin.send(event, staff.id()).event_id);
  }
  // Sent after the 1,001 creations, the edit is event 1,002. Page 3 therefore holds events 1,001
  // and 1,002, and the edit can only succeed once page 1 has created c-0.
  admin.send(sync::new_sync_event("member_updated", member("c-0", staff.id(), "改过的名字"), admin.id()), staff.id());
  // These five are no longer pending, so a pull of unprocessed events alone would fetch 1,002 - 5
  // = 997. The expected 1,002 shows that the whole history was read.
  staff.acknowledge({ids.begin(), ids.begin() + 5});

  std::size_t reads = relay_reads();
  auto reply = pull(staff.id());
  ASSERT_TRUE(reply.ok) << reply.value;
  // The raw text is compared, which also fixes the names and order of the keys. Each event counts
  // as one snapshot, so the edit brings the total to 1,002 although there are only 1,001 clients.
  EXPECT_EQ(reply.wire, R"({"fetchedEvents":1002,"appliedCustomerSnapshots":1002,"notAppliedCustomerSnapshots":0,)"
                        R"("completedBootstrap":true})");
  // The third page says there is no more, so no fourth, empty page is requested.
  EXPECT_EQ(relay_reads(), reads + 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members"), kClients);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE matchmaker_id = " + std::to_string(staff.id())), kClients);
  // Applied in page order: the edit from the last page landed on the client of the first.
  EXPECT_EQ(*db.connect().query_text("SELECT name FROM members WHERE client_uid = 'c-0'"), "改过的名字");
  // One row per event rather than per client: 1,001 creations and one edit. The same number after
  // the second call shows that nothing was applied twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM applied_sync_events"), kClients + 1);
  // Everything was acknowledged; the pull writes no apply outcome of its own.
  EXPECT_TRUE(staff.pull().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'sync_last_apply_outcome'"), 0);

  // With clients in the database the next call is one ordinary round, which finds nothing new.
  reads = relay_reads();
  auto again = pull(staff.id());
  ASSERT_TRUE(again.ok) << again.value;
  // A null here means that no first pull was attempted. It differs from true, which reports one
  // that ran to its end.
  EXPECT_EQ(again.wire, R"({"fetchedEvents":0,"appliedCustomerSnapshots":0,"notAppliedCustomerSnapshots":0,)"
                        R"("completedBootstrap":null})");
  EXPECT_EQ(relay_reads(), reads + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM applied_sync_events"), kClients + 1);
}

// A completed first pull is a sync: the panel that reads the status right after it shows its
// time, whether the history held events or none at all.
TEST_F(ColdBootTest, ACompletedFirstPullIsTheLastSyncTheStatusShows) {
  // Reads the time through the status command, as the panel does: null before any sync, a string
  // afterwards.
  auto last_sync = [&] {
    auto reply = invoke(app, "get_sync_status", {{"matchmakerId", staff.id()}});
    EXPECT_TRUE(reply.ok) << reply.value;
    return reply.value["lastSyncAt"];
  };
  ASSERT_EQ(last_sync(), nullptr);
  auto empty = pull(staff.id());
  ASSERT_TRUE(empty.ok) << empty.value;
  EXPECT_EQ(empty.value["fetchedEvents"], 0);
  EXPECT_TRUE(last_sync().is_string());

  // Wipes the time left by the empty pull. Otherwise the last check would pass on the old value,
  // whatever the second pull did.
  ASSERT_TRUE(db.connect().exec("DELETE FROM sync_metadata"));
  // An event the staff device already settled: nothing applies, the pull still completes.
  auto seen = admin.send(sync::new_sync_event("member_created", member("c-1", staff.id(), "客户"), admin.id()), staff.id());
  ASSERT_TRUE(db.connect().execute(
      "INSERT INTO applied_sync_events (event_id, sender_id, event_type, lamport_clock) VALUES (?, ?, 'member_created', 1)",
      seen.event_id, admin.id()));
  // The first pull brought no clients, so the database is still empty and this call is a first
  // pull again: the flag is true, not null.
  auto full = pull(staff.id());
  ASSERT_TRUE(full.ok) << full.value;
  EXPECT_EQ(full.value["completedBootstrap"], true);
  EXPECT_TRUE(last_sync().is_string());
}

TEST_F(ColdBootTest, ADatabaseWithClientsRunsOneOrdinaryRoundWithoutTheHistory) {
  // This single local client is what turns the call into an ordinary round; with no rows in
  // members the same call would read the whole history.
  ASSERT_TRUE(db.connect().execute(
      "INSERT INTO members (matchmaker_id, name, gender, client_uid) VALUES (?, '本地', 'female', 'c-local')",
      staff.id()));
  // Processed earlier: only the whole history would bring it back.
  auto old = admin.send(sync::new_sync_event("member_created", member("c-old", staff.id(), "旧"), admin.id()), staff.id());
  staff.acknowledge({old.event_id});
  admin.send(sync::new_sync_event("member_created", member("c-new", staff.id(), "新"), admin.id()), staff.id());
  admin.send(sync::new_sync_event("member_updated", member("c-new", staff.id(), "新二"), admin.id()), staff.id());

  auto reply = pull(staff.id());
  ASSERT_TRUE(reply.ok) << reply.value;
  // The counts are per event: the creation and the edit of c-new make two, though they leave one
  // client. The acknowledged c-old is not fetched at all.
  EXPECT_EQ(reply.wire, R"({"fetchedEvents":2,"appliedCustomerSnapshots":2,"notAppliedCustomerSnapshots":0,)"
                        R"("completedBootstrap":null})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE client_uid = 'c-old'"), 0);
  EXPECT_EQ(*db.connect().query_text("SELECT name FROM members WHERE client_uid = 'c-new'"), "新二");
  // The ordinary round records its outcome, as every round does.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'sync_last_apply_outcome'"), 1);
}

TEST_F(ColdBootTest, FailedEventsMakeThePullIncompleteWhileTheAppliedOnesStay) {
  for (int i = 0; i < 3; ++i) {
    admin.send(sync::new_sync_event("member_created", member("c-" + std::to_string(i), staff.id(), "甲"), admin.id()),
               staff.id());
  }
  // A type this build does not know fails; it is kept in this device's holding store for a later
  // build, and so leaves the relay's pending list.
  auto mystery = nlohmann::json{{"event_type", "member_merged"}, {"event_id", "m-1"}, {"lamport_clock", 9},
                                {"timestamp", "2026-03-01T00:00:00+00:00"}, {"sender_id", admin.id()},
                                {"data", nlohmann::json::object()}};
  // Sent as ready-made text so that the unknown type gets through to the receiver. The sender
  // inside the text must be the administrator, who also sends the envelope; otherwise opening
  // would fail on a sender mismatch before the type mattered.
  admin.send_plaintext("m-1", mystery.dump(), staff.id());

  auto reply = pull(staff.id());
  EXPECT_FALSE(reply.ok);
  // Four events arrived: three applied, one failed, none skipped. The reply is an error, yet the
  // three clients stay, so a failed reply does not mean the database is unchanged.
  EXPECT_EQ(reply.value, "冷启动同步未完成：1 条数据同步失败（成功 3 条，跳过 0 条）。请检查网络后重新登录。");
  EXPECT_EQ(count("SELECT COUNT(*) FROM members"), 3);
  EXPECT_TRUE(staff.pull().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_held_envelopes"), 1);
}

TEST_F(ColdBootTest, OnlyTheVerifiedStaffAccountOfTheLoginMayPullAndOnlyForItself) {
  // A waiting event gives the refusals something to prove: a pull that wrongly went through would
  // leave a client behind, and the count after the loop would not be 0.
  admin.send(sync::new_sync_event("member_created", member("c-1", staff.id(), "甲"), admin.id()), staff.id());
  // One refused call: `login` is what the cloud verified (none means no verified login), while
  // `account` and `role` are what the page claims.
  struct Case {
    std::string label;
    std::optional<VerifiedIdentity> login;
    std::int64_t account;
    std::string role;
    std::string message;
  };
  const std::string other = std::to_string(admin.id());
  // The first two rows have the right login and differ only in the role text, which must match
  // exactly, letter case included. The last row has a valid role and login, so only the account
  // number can cause its refusal.
  const std::vector<Case> cases = {
      {"the page claims the admin role", VerifiedIdentity{staff.id(), "staff"}, staff.id(), "admin", std::string(kStaffOnly)},
      {"the role in another letter case", VerifiedIdentity{staff.id(), "staff"}, staff.id(), "Staff", std::string(kStaffOnly)},
      {"an administrator login claiming staff", VerifiedIdentity{admin.id(), "admin"}, admin.id(), "staff",
       std::string(kStaffOnly)},
      {"no verified login", std::nullopt, staff.id(), "staff", "权限拒绝: 角色未经过云端校验，请重新登录"},
      {"another account's history", VerifiedIdentity{staff.id(), "staff"}, admin.id(), "staff",
       "只能为当前登录的账号执行冷启动同步（matchmakerId=" + other + "，当前账号=" + std::to_string(staff.id()) + "）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The login outlives a single case, and the fixture has already set one, so the row without a
    // login has to clear it explicitly.
    if (c.login) set_verified_identity(*c.login);
    else clear_identity_cache();
    std::size_t reads = relay_reads();
    auto reply = pull(c.account, c.role);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.message);
    // The refusal comes before any request: the relay sees no read for a rejected call.
    EXPECT_EQ(relay_reads(), reads);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM members"), 0);

  // Back as the staff account itself, the pull goes through.
  set_verified_identity({staff.id(), "staff"});
  auto reply = pull(staff.id());
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["completedBootstrap"], true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members"), 1);
}

TEST_F(ColdBootTest, TheRelayHandsOutOnlyTheSignedInAccountsOwnHistory) {
  auto first = admin.send(sync::new_sync_event("member_created", member("c-1", staff.id(), "甲"), admin.id()), staff.id());
  admin.send(sync::new_sync_event("member_created", member("c-2", staff.id(), "乙"), admin.id()), staff.id());
  staff.acknowledge({first.event_id});
  // Asks the relay directly, bypassing the pull command, so the statuses and keys checked here are
  // the relay's own rules.
  auto page = [&](const std::string& query) { return send_relay_request("GET", "/api/sync/events?" + query); };
  auto ids = [](const http::Response& reply) {
    std::vector<std::string> out;
    // The parsed body needs a name: before C++23, a range-for over an element of a temporary would
    // walk through memory that is already freed.
    const auto body = nlohmann::json::parse(reply.body);
    for (const auto& e : body["events"]) out.push_back(e["event_id"]);
    return out;
  };
  const std::string me = std::to_string(staff.id());

  // With a limit of 1 and two events, page 1 holds one event and must announce another. It is the
  // acknowledged event, which shows that all=true includes processed ones, oldest first.
  auto whole = page("matcherDbId=" + me + "&all=true&limit=1&page=1");
  ASSERT_TRUE(whole && whole->ok());
  auto body = nlohmann::json::parse(whole->body);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["has_more"], true);
  EXPECT_FALSE(body.contains("hasMore"));
  EXPECT_EQ(ids(*whole), std::vector<std::string>{first.event_id});
  // The same account with all=false: of the two events only the one not yet acknowledged is left.
  auto unprocessed = page("matcherDbId=" + me + "&all=false&limit=50&page=1");
  ASSERT_TRUE(unprocessed && unprocessed->ok());
  EXPECT_EQ(ids(*unprocessed).size(), 1u);
  EXPECT_NE(ids(*unprocessed).at(0), first.event_id);

  auto foreign = page("matcherDbId=" + std::to_string(admin.id()) + "&all=true&limit=50&page=1");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  // The two ways of naming the receiver may not be combined, even when both name the caller's own
  // account.
  auto mixed = page("matcherDbId=" + me + "&receiver_id=" + me + "&all=true");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->status, 400);
}

// A relay of the test's own that answers every history page from a script and keeps the query
// and the Authorization header of each request.
class ScriptedRelay {
 public:
  using Script = std::function<std::pair<int, std::string>(int page)>;
  // The handler runs on the server's threads while the test reads the recorded fields from its
  // own, so both sides take the mutex. The script itself runs after the lock is released.
  explicit ScriptedRelay(Script script) : script_(std::move(script)) {
    server_.Get("/api/sync/events", [this](const httplib::Request& req, httplib::Response& res) {
      int page = std::stoi(req.get_param_value("page"));
      {
        std::lock_guard lock(mutex_);
        std::string query;
        // Rebuilds the query in a fixed order, so the comparison does not depend on how the client
        // ordered its parameters. A missing one shows up as an empty value, such as "limit=".
        for (const char* key : {"matcherDbId", "all", "limit", "page"})
          query += std::string(query.empty() ? "" : "&") + key + "=" + req.get_param_value(key);
        queries_.push_back(query);
        authorization_ = req.get_header_value("Authorization");
      }
      auto [status, body] = script_(page);
      res.status = status;
      res.set_content(body, "application/json");
    });
    // One request per connection, so that stopping never waits for an idle kept-alive one.
    server_.set_keep_alive_max_count(1);
    // Binding happens before the thread starts, so the port is known as soon as the constructor
    // returns. Listening blocks and therefore needs a thread of its own.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server that is not running yet has no effect. Without this wait, a relay
    // destroyed at once, as in the unreachable-relay test, could start listening after the stop
    // and the join would never return.
    eventually([this] { return server_.is_running(); });
  }
  ~ScriptedRelay() {
    // Listening only returns once the server is stopped, so the stop must come before the join.
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, which the caller can go through while further requests
  // arrive.
  std::vector<std::string> queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  std::string authorization() {
    std::lock_guard lock(mutex_);
    return authorization_;
  }

 private:
  Script script_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> queries_;
  std::string authorization_;
};

// The payload and signature are mere placeholders. That is enough because each script that sends
// an envelope fails on page 2, before the pull has a complete history to apply.
std::string envelope_json(const std::string& id, bool with_signature = true) {
  nlohmann::json e = {{"event_id", id},         {"sender_id", 1}, {"receiver_id", 2}, {"encrypted_payload", "00"},
                      {"signature", "00"},      {"created_at", "2026-03-01 00:00:00"}};
  if (!with_signature) e.erase("signature");
  return e.dump();
}

struct PageCase {
  // Also serves as the test's name, so gtest requires it to be unique and made of letters, digits
  // or underscores.
  std::string label;
  ScriptedRelay::Script script;
  // The exact number of pages the pull may ask for, the failing one included.
  std::size_t requests;
  std::optional<std::string> message;  // none: the pull completes with nothing fetched
};

// gtest finds this function by argument type and uses it in failure messages; without it the
// struct would be printed as raw bytes.
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.label; }

class ColdBootPages : public ::testing::TestWithParam<PageCase> {
 protected:
  // A fixed account 2 without tenant or keys is enough here, since no script gets as far as
  // opening an envelope.
  ColdBootPages() : db(app, 2) { set_verified_identity({2, "staff"}); }
  TestApp app;
  AccountDb db;
};

TEST_P(ColdBootPages, FollowTheRelayPageByPageAndApplyNothingOfAFailedPull) {
  const auto& c = GetParam();
  ScriptedRelay relay(c.script);
  ScopedEnv proxy("CLOUD_PROXY_URL", relay.base_url());
  ScopedEnv token("SYNC_JWT_TOKEN", "tok-123");
  auto reply = invoke(app, "pull_all_staff_data", {{"matchmakerId", 2}, {"role", "staff"}});
  if (c.message) {
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, *c.message);
  } else {
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.wire, R"({"fetchedEvents":0,"appliedCustomerSnapshots":0,"notAppliedCustomerSnapshots":0,)"
                          R"("completedBootstrap":true})");
  }
  auto queries = relay.queries();
  // An exact count, so a failed page must not be retried and nothing may be requested after it.
  // ASSERT stops here because the loop below takes the number of recorded queries as given.
  ASSERT_EQ(queries.size(), c.requests);
  for (std::size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(queries[i], "matcherDbId=2&all=true&limit=500&page=" + std::to_string(i + 1));
  EXPECT_EQ(relay.authorization(), "Bearer tok-123");
  auto conn = db.connect();
  // Holds even where page 1 arrived intact and only page 2 failed: an incomplete history leaves no
  // applied events.
  EXPECT_EQ(**conn.query_int("SELECT COUNT(*) FROM applied_sync_events"), 0);
}

// A good page that announces another one, so the fault of the case using it falls on page 2, with
// an envelope already received.
const std::string kFirstPage = R"({"success":true,"events":[)" + envelope_json("e-1") + R"(],"has_more":true})";

// The array form gives success, events and has_more by position. In the endless case the 200th
// page still announces more, so the pull ends with an error after exactly 200 requests instead of
// asking for page 201.
INSTANTIATE_TEST_SUITE_P(
    Relay, ColdBootPages,
    ::testing::Values(
        PageCase{"NoEventsAndNoMoreKey", [](int) { return std::pair{200, std::string(R"({"success":true,"events":[]})")}; },
                 1, std::nullopt},
        PageCase{"TheArrayForm", [](int) { return std::pair{200, std::string(R"([true,[],false])")}; }, 1, std::nullopt},
        PageCase{"EmptyPagesThatSayMore",
                 [](int page) {
                   // Pages 1 and 2 are empty but announce more, and page 3 lacks the key: three
                   // requests. An empty page does not end the pull, a missing key does, and the
                   // unknown key "extra" is ignored.
                   return std::pair{200, std::string(page < 3 ? R"({"success":true,"events":[],"has_more":true})"
                                                              : R"({"success":true,"events":[],"extra":1})")};
                 },
                 3, std::nullopt},
        PageCase{"ThePollingKeyIsNotTheHistoryKey",
                 [](int) { return std::pair{200, std::string(R"({"success":true,"events":[],"hasMore":true})")}; }, 1,
                 std::nullopt},
        PageCase{"MoreThanTwoHundredPages",
                 [](int) { return std::pair{200, std::string(R"({"success":true,"events":[],"has_more":true})")}; },
                 200, "冷启动同步分页超过 200 页仍未取完，请稍后重试或联系管理员"},
        PageCase{"AServerErrorOnPageTwo",
                 [](int page) { return page == 1 ? std::pair{200, kFirstPage} : std::pair{500, std::string("boom")}; },
                 2, "Cloud API error 500 Internal Server Error: boom"},
        PageCase{"Unauthorized", [](int) { return std::pair{401, std::string(R"({"code":"UNAUTHORIZED"})")}; }, 1,
                 R"(Cloud API error 401 Unauthorized: {"code":"UNAUTHORIZED"})"},
        PageCase{"AnEnvelopeWithoutSignature",
                 [](int page) {
                   // One envelope without its signature makes the whole page unreadable; it is not
                   // skipped on its own.
                   return page == 1 ? std::pair{200, kFirstPage}
                                    : std::pair{200, R"({"success":true,"events":[)" + envelope_json("e-2", false) + "]}"};
                 },
                 2, "Failed to parse response: missing field `signature`"},
        PageCase{"AMemberWrittenTwice",
                 [](int) { return std::pair{200, std::string(R"({"success":true,"success":true,"events":[]})")}; }, 1,
                 "Failed to parse response: duplicate field `success`"},
        PageCase{"TheCloudSaysNo",
                 [](int page) {
                   // The HTTP status is 200, so only the success flag in the body reveals the
                   // failure.
                   return page == 1 ? std::pair{200, kFirstPage}
                                    : std::pair{200, std::string(R"({"success":false,"events":[]})")};
                 },
                 2, "Cloud API returned success=false"}),
    [](const auto& info) { return info.param.label; });

TEST(ColdBootNetwork, AnUnreachableRelayIsANetworkError) {
  TestApp app;
  AccountDb db(app, 2);
  set_verified_identity({2, "staff"});
  std::string closed;
  {
    // The relay lives just long enough to be given a free port. Once the block ends nothing
    // listens there, so the connection is refused without depending on a fixed port number.
    ScriptedRelay gone([](int) { return std::pair{200, std::string("{}")}; });
    closed = gone.base_url();
  }
  ScopedEnv proxy("CLOUD_PROXY_URL", closed);
  auto reply = invoke(app, "pull_all_staff_data", {{"matchmakerId", 2}, {"role", "staff"}});
  EXPECT_FALSE(reply.ok);
  // Only the prefix is compared, as the rest describes the connection failure itself.
  EXPECT_TRUE(reply.value.get<std::string>().starts_with("Network error: ")) << reply.value;
}

TEST(ColdBootNetwork, BeforeLoginThePoolIsMissing) {
  TestApp app;
  // The login is valid, so the identity check passes and the missing account database is what the
  // reply reports. No AccountDb is created here, unlike in the other tests.
  set_verified_identity({2, "staff"});
  auto reply = invoke(app, "pull_all_staff_data", {{"matchmakerId", 2}, {"role", "staff"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "配置错误: 数据库未初始化，请先登录");
}

}  // namespace
}  // namespace corvalen::test
