// The stand-in's own guarantees that the core's tests lean on: it checks every token, and an
// injected fault answers for exactly the requests it was given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/kept_alive.hpp"
#include "support/process.hpp"
#include "utils/crypto.hpp"
#include "utils/http_client.hpp"

namespace corvalen::test {
namespace {

http::Response get_identity(const CloudStandIn& cloud, const std::string& token, const std::string& path = "/api/user/identity") {
  http::Client client;
  auto r = client.send({"GET", cloud.base_url() + path, {{"Authorization", "Bearer " + token}}, ""});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : http::Response{};
}

// The token with its payload re-encoded after `edit`, the header and signature kept.
std::string with_payload(const std::string& token, const std::function<void(nlohmann::json&)>& edit) {
  auto first = token.find('.');
  auto last = token.rfind('.');
  auto bytes = crypto::base64url_decode(token.substr(first + 1, last - first - 1));
  EXPECT_TRUE(bytes.has_value());
  auto claims = nlohmann::json::parse(crypto::as_string(*bytes));
  edit(claims);
  return token.substr(0, first + 1) + crypto::base64url_encode(crypto::as_bytes(claims.dump())) + token.substr(last);
}

TEST(CloudStandIn, AnswersTheRoleOfAValidTokenAndRefusesATamperedOrExpiredOne) {
  CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王老板", {"李红娘"});
  ASSERT_EQ(tenant.staff.size(), 1u);

  auto admin = get_identity(cloud, tenant.admin.token);
  EXPECT_EQ(admin.status, 200);
  EXPECT_EQ(nlohmann::json::parse(admin.body)["role"], "admin");
  auto staff = get_identity(cloud, tenant.staff[0].token);
  EXPECT_EQ(nlohmann::json::parse(staff.body)["role"], "staff");
  EXPECT_EQ(nlohmann::json::parse(staff.body)["parentId"], tenant.admin.matcher_db_id);

  // A staff token rewritten to name the administrator's account keeps its old signature.
  auto forged = with_payload(tenant.staff[0].token, [&](nlohmann::json& c) {
    c["matcherDbId"] = tenant.admin.matcher_db_id;
    c["role"] = "admin";
  });
  auto refused = get_identity(cloud, forged);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["code"], "UNAUTHORIZED");

  auto expired = get_identity(cloud, cloud.token(tenant.admin.matcher_db_id, -5));
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(nlohmann::json::parse(expired.body)["code"], "TOKEN_EXPIRED");
  EXPECT_EQ(get_identity(cloud, "no.such.token").status, 401);
}

TEST(CloudStandIn, AnAgencyStartsWithItsContactSwitchOnUnlessCreatedWithItOff) {
  CloudStandIn cloud;
  auto switch_of = [&](const CloudAccount& account) {
    // The salt, which carries the agency's switches, goes only to a registered device.
    http::Client client;
    const http::Headers auth{{"Authorization", "Bearer " + account.token}, {"Content-Type", "application/json"}};
    auto registered = client.send({"POST", cloud.base_url() + "/api/v1/auth/register-device", auth,
                                   R"({"device_id":"dev-1","device_name":"前台","platform":"linux"})"});
    EXPECT_TRUE(registered && registered->status == 200) << (registered ? registered->body : registered.error().message);
    auto salt = client.send({"GET", cloud.base_url() + "/api/v1/auth/db-salt",
                             {{"Authorization", "Bearer " + account.token}, {"X-Device-Id", "dev-1"}}, ""});
    EXPECT_TRUE(salt.has_value());
    auto reply = salt ? *salt : http::Response{};
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    return body.is_object() ? body["tenant_features"]["sensitive_plaintext_v2"] : nlohmann::json();
  };
  EXPECT_EQ(switch_of(cloud.create_tenant("王老板", {"李红娘"}).staff.at(0)), true);
  EXPECT_EQ(switch_of(cloud.create_tenant("赵老板", {}, std::nullopt, false).admin), false);
  auto [code, err] = cloud.cli_refusal({"tenant", "create", "--admin", "钱老板", "--sensitive-plaintext-v2", "yes"});
  EXPECT_EQ(code, 2);
  EXPECT_NE(err.find("--sensitive-plaintext-v2 must be on or off"), std::string::npos) << err;
}

// The relay's requests come one after another on kept-alive connections (the outbound drain sends
// one per envelope): each is answered at once, its reply in one piece, rather than after the
// client's delayed acknowledgement of the reply's head.
// A device lookup that fails is the server's fault: the salt, the master-key escrow and the
// device registration answer 500, never "register this device first" to a registered device.
TEST(CloudStandIn, AFailedDeviceLookupIsAServerError) {
  CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王老板");
  http::Client client;
  const http::Headers auth{{"Authorization", "Bearer " + tenant.admin.token}, {"Content-Type", "application/json"},
                           {"X-Device-Id", "dev-1"}};
  const std::string device = R"({"device_id":"dev-1","device_name":"前台","platform":"linux"})";
  auto registered = client.send({"POST", cloud.base_url() + "/api/v1/auth/register-device", auth, device});
  ASSERT_TRUE(registered && registered->status == 200) << (registered ? registered->body : registered.error().message);
  {
    auto db = db::Connection::open(cloud.data_dir() / "cloud.db");
    ASSERT_TRUE(db);
    db->set_busy_timeout_ms(5000);
    ASSERT_TRUE(db->exec("ALTER TABLE devices RENAME TO devices_unreadable"));
  }
  struct Case {
    std::string method, path, body;
  };
  for (const Case& c : {Case{"GET", "/api/v1/auth/db-salt", ""},
                        Case{"POST", "/api/v1/escrow/master-key/recover", "{}"},
                        Case{"POST", "/api/v1/escrow/master-key", "{}"},
                        Case{"POST", "/api/v1/auth/register-device", device}}) {
    auto r = client.send({c.method, cloud.base_url() + c.path, auth, c.body});
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->status, 500) << c.path << ": " << r->body;
  }
}

TEST(CloudStandIn, KeptAliveRequestsAreAnsweredAtOnceEachReplyInOnePiece) {
  CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王老板");
  const int port = std::stoi(cloud.base_url().substr(cloud.base_url().rfind(':') + 1));
  const std::string request = fmt::format(
      "GET /api/sync/events?limit=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", port,
      tenant.admin.token);
  auto exchanges = kept_alive_exchanges(port, request, 12);
  ASSERT_EQ(exchanges.size(), 12u);
  for (const auto& e : exchanges) {
    EXPECT_TRUE(e.reply.starts_with("HTTP/1.1 200 ")) << e.reply;
    EXPECT_EQ(e.first_read, e.reply) << "the reply came in pieces";
  }
}

TEST(CloudStandIn, ADisabledAccountIsRefusedWith403AccountDisabledUntilActiveAgain) {
  CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王老板", {"李红娘"});
  const auto& staff = tenant.staff[0];
  cloud.set_status(staff.matcher_db_id, "disabled");
  auto refused = get_identity(cloud, staff.token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["code"], "ACCOUNT_DISABLED");
  EXPECT_EQ(get_identity(cloud, tenant.admin.token).status, 200);

  cloud.set_status(staff.matcher_db_id, "active");
  EXPECT_EQ(get_identity(cloud, staff.token).status, 200);
}

TEST(CloudStandIn, InjectedFaultAnswersTheGivenNumberOfRequestsAndSurvivesRestart) {
  CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王老板");
  cloud.fault("/api/user/identity", 503, "busy", 2);
  cloud.stop();
  cloud.start();
  for (int i = 0; i < 2; ++i) {
    auto r = get_identity(cloud, tenant.admin.token);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "busy");
  }
  EXPECT_EQ(get_identity(cloud, tenant.admin.token).status, 200);

  cloud.fault("/api/user/identity", 500);
  EXPECT_EQ(get_identity(cloud, tenant.admin.token).status, 500);
  cloud.clear_faults();
  EXPECT_EQ(get_identity(cloud, tenant.admin.token).status, 200);
}

// A test program that ended without its destructors (a crash, a timeout's kill) leaves its
// children's output files behind, and a later program may get the same process id. The address a
// stand-in reports is its own child's, never the port of such a leftover "listening on" line.
TEST(CloudStandIn, ItsAddressIsItsOwnWhateverAnEarlierProgramWithThisIdLeftBehind) {
  TempDir temp;
  ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
  HeldPort refusing;
  for (int n = 1; n <= 20; ++n) {
    const auto left = temp.path() / fmt::format("corvalen-child-{}-{}", ::getpid(), n);
    std::filesystem::create_directories(left);
    write_file(left / "stdout", fmt::format("corvalen-cloud listening on http://127.0.0.1:{}\n", refusing.port()));
  }
  CloudStandIn cloud;
  EXPECT_NE(cloud.base_url(), fmt::format("http://127.0.0.1:{}", refusing.port()));
  auto tenant = cloud.create_tenant("王老板");
  EXPECT_EQ(get_identity(cloud, tenant.admin.token).status, 200);
}

// The wait for a started program's ready line ends when the program ends, and the report names how
// it ended and what it wrote to its standard error; one that still runs is reported as running.
TEST(StartedProgram, AWaitForItsReadyLineEndsAtItsExitAndTheReportNamesStatusAndErrors) {
  ChildProcess ended("/bin/sh", {"-c", "echo 'no data folder' >&2; exit 3"});
  EXPECT_FALSE(ended.wait_for_ready_line("listening on"));
  const std::string report = ended.end_report();
  EXPECT_NE(report.find("ended with status 3"), std::string::npos) << report;
  EXPECT_NE(report.find("no data folder"), std::string::npos) << report;

  ChildProcess ready("/bin/sh", {"-c", "echo 'warming up' >&2; echo 'listening on 7'; exec tail -f /dev/null"});
  EXPECT_EQ(ready.wait_for_ready_line("listening on"), "listening on 7");
  EXPECT_NE(ready.end_report().find("still running"), std::string::npos) << ready.end_report();
}

// The server and a CLI command, or two commands, may open a fresh state folder at the same time;
// each comes up with the whole schema, none adds a column the other has just added.
TEST(CloudStandIn, CommandsOpeningAFreshFolderTogetherAllComeUp) {
  for (int round = 0; round < 4; ++round) {
    TempDir data;
    std::vector<std::unique_ptr<ChildProcess>> commands;
    for (int i = 0; i < 6; ++i)
      commands.push_back(std::make_unique<ChildProcess>(
          binary_dir() / "corvalen-cloud", std::vector<std::string>{"security-events", "--data", data.path().string()}));
    for (auto& command : commands) {
      auto code = command->wait(std::chrono::seconds(120));
      EXPECT_EQ(code, 0) << command->stderr_text();
    }
  }
}

}  // namespace
}  // namespace corvalen::test
