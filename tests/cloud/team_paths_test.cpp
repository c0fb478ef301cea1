// The stand-in's team paths as the desktop and the page use them: a matchmaker's identity with its
// energy quota, the account status switch, and the invitation paths, each with who may call it.
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/cloud_stand_in.hpp"
#include "utils/http_client.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

class CloudTeamPaths : public ::testing::Test {
 protected:
  // The default body becomes a JSON null, which means no Content-Type and an empty request body.
  // An empty object is not null, so json::object() is sent as "{}". A transport failure is
  // recorded as a test failure and yields a default Response, so the caller runs on to its own
  // checks.
  http::Response send(const std::string& method, const std::string& path, const std::string& token,
                      const json& body = nullptr) {
    http::Client client;
    http::Headers headers{{"Authorization", "Bearer " + token}};
    if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
    auto r = client.send({method, cloud.base_url() + path, headers, body.is_null() ? "" : body.dump()});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : http::Response{};
  }
  // Sends no Authorization header of its own, which is what an invitee without an account can do.
  // The headers are taken by value because Content-Type is appended to them.
  http::Response public_send(const std::string& method, const std::string& path, const json& body = nullptr,
                             http::Headers headers = {}) {
    http::Client client;
    if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
    auto r = client.send({method, cloud.base_url() + path, headers, body.is_null() ? "" : body.dump()});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : http::Response{};
  }
  // A new invitation of the administrator for placeholder row `id`: its token.
  std::string invite(std::int64_t id, const std::string& name) {
    // The check is an EXPECT because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns a string. If the reply is an object without a token, the
    // result is an empty string.
    auto made = send("POST", "/api/v1/matchmaker-invitations", admin, {{"local_matchmaker_id", id}, {"matchmaker_name", name}});
    EXPECT_EQ(made.status, 200) << made.body;
    return json::parse(made.body).value("invitation_token", "");
  }
  // Asks for a login code for `email` and returns the one the stand-in "sent".
  std::string code_for(const std::string& email) {
    // The code is requested for the purpose "login", and the invitation paths below accept that
    // same code, so there is no separate registration purpose to ask for.
    auto sent = public_send("POST", "/api/v1/auth/verification-code", {{"channel", "email"}, {"target", email}, {"purpose", "login"}});
    EXPECT_EQ(sent.status, 200) << sent.body;
    std::string code;
    std::istringstream lines(cloud.cli({"outbox"}));
    for (std::string line; std::getline(lines, line);) {
      // The outbox holds one JSON object per line. The loop does not stop at a match, so the last
      // line for the address wins when it was sent several codes; with no match the result stays
      // empty. The comparison is exact, so the address must be spelled as the outbox has it.
      if (auto e = json::parse(line); e["target"] == email) code = e["code"];
    }
    return code;
  }
  static std::string invitation(const std::string& token, const std::string& what) {
    return "/api/v1/matchmaker-invitations/" + token + "/" + what;
  }
  static std::string identity(std::int64_t id) { return "/api/v1/matchmakers/" + std::to_string(id) + "/identity"; }
  static std::string status(std::int64_t id) { return "/api/v1/matchmakers/" + std::to_string(id) + "/status"; }
  // A reply without a "code" field gives "", so comparing with an expected code fails cleanly. A
  // body that is not JSON throws instead, which gtest reports as a failure of the test.
  static std::string code(const http::Response& r) { return json::parse(r.body).value("code", ""); }

  CloudStandIn cloud;
  CloudTenant tenant = cloud.create_tenant("王老板", {"李红娘", "赵红娘"});
  CloudTenant other = cloud.create_tenant("别家");
  // A reference into tenant, not a copy, so tenant must keep its place above and outlive every
  // use.
  const std::string& admin = tenant.admin.token;
  std::int64_t li = tenant.staff[0].matcher_db_id;
  std::int64_t zhao = tenant.staff[1].matcher_db_id;
};

TEST_F(CloudTeamPaths, TheEnergyQuotaIsTheAdministratorsAndReadBack) {
  auto fresh = send("GET", identity(li), admin);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  // The whole body is compared as text, which also pins the order of the keys. A quota nobody has
  // set reads as -1 with energy_quota_configured false. The doubled braces are fmt's escape for
  // single ones, so an id of 5 gives {"id":5,...}.
  EXPECT_EQ(fresh.body, fmt::format(R"({{"id":{},"nickname":"李红娘","energy_quota":-1,)"
                                    R"("energy_quota_configured":false,"account_status":"active"}})",
                                    li));
  auto set = send("PATCH", identity(li), admin, {{"energy_quota", 30}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(json::parse(set.body)["energy_quota"], 30);
  // A staff member may read their own identity with their own token, although changing the quota
  // in it is refused below.
  auto mine = send("GET", identity(li), tenant.staff[0].token);
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(json::parse(mine.body)["energy_quota_configured"], true);
  // The page's profile shows the same allowance.
  EXPECT_EQ(json::parse(send("GET", "/api/user/profile", tenant.staff[0].token).body)["energy_quota"], 30);

  // Requests that must be refused without touching the 30 set above. Staff can change neither
  // their own quota nor a colleague's nickname; -2, a fraction and an empty object are bad
  // requests. An account of another tenant gets the same 404 as the unused id 999999, so the reply
  // does not reveal that it exists.
  struct Case {
    std::string token;
    std::int64_t id;
    json body;
    int status;
    std::string code;
  } cases[] = {
      {tenant.staff[0].token, li, {{"energy_quota", 1000}}, 403, "FORBIDDEN"},
      {tenant.staff[0].token, zhao, {{"nickname", "x"}}, 403, "FORBIDDEN"},
      {admin, li, {{"energy_quota", -2}}, 400, "BAD_REQUEST"},
      {admin, li, {{"energy_quota", 1.5}}, 400, "BAD_REQUEST"},
      {admin, li, json::object(), 400, "BAD_REQUEST"},
      {admin, other.admin.matcher_db_id, {{"energy_quota", 1}}, 404, "MATCHMAKER_NOT_FOUND"},
      {admin, 999999, {{"energy_quota", 1}}, 404, "MATCHMAKER_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    auto r = send("PATCH", identity(c.id), c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_EQ(code(r), c.code) << c.body;
  }
  // Reads the quota again after the refused requests: had 1000 or a rounded 1.5 been stored before
  // the refusal, it would show here.
  EXPECT_EQ(json::parse(send("GET", identity(li), admin).body)["energy_quota"], 30);
  EXPECT_EQ(send("GET", identity(zhao), tenant.staff[0].token).status, 403);
  EXPECT_EQ(code(send("GET", identity(other.admin.matcher_db_id), admin)), "MATCHMAKER_NOT_FOUND");
}

TEST_F(CloudTeamPaths, TheAdministratorStopsAndRestoresAStaffAccount) {
  auto stopped = send("PATCH", status(li), admin, {{"status", "disabled"}});
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.body, R"({"status":"disabled","previous_status":"active","changed":true})");
  // The token was issued before the account was disabled and stops working at once. The same token
  // works again after the restore below, without a new login.
  EXPECT_EQ(code(send("GET", "/api/user/identity", tenant.staff[0].token)), "ACCOUNT_DISABLED");
  EXPECT_EQ(json::parse(send("GET", identity(li), admin).body)["account_status"], "disabled");
  // Repeating a change succeeds and reports changed as false, so a caller may retry it.
  auto again = send("PATCH", status(li), admin, {{"status", "disabled"}});
  EXPECT_EQ(json::parse(again.body)["changed"], false);
  ASSERT_EQ(send("PATCH", status(li), admin, {{"status", "active"}}).status, 200);
  EXPECT_EQ(send("GET", "/api/user/identity", tenant.staff[0].token).status, 200);

  cloud.set_status(zhao, "banned");
  EXPECT_EQ(code(send("PATCH", status(zhao), admin, {{"status", "active"}})), "ACCOUNT_BANNED");
  // li is active again by now, so this refusal comes from the staff role and not from a disabled
  // account.
  EXPECT_EQ(send("PATCH", status(li), tenant.staff[0].token, {{"status", "disabled"}}).status, 403);
  EXPECT_EQ(send("PATCH", status(li), admin, {{"status", "banned"}}).status, 400);
  // An administrator cannot disable their own account; the request is refused as a bad one, not as
  // forbidden.
  EXPECT_EQ(send("PATCH", status(tenant.admin.matcher_db_id), admin, {{"status", "disabled"}}).status, 400);
  EXPECT_EQ(code(send("PATCH", status(other.admin.matcher_db_id), admin, {{"status", "disabled"}})),
            "MATCHMAKER_NOT_FOUND");
}

TEST_F(CloudTeamPaths, InvitationsAreCreatedListedAndVoidedByTheAdministratorOnly) {
  auto made = send("POST", "/api/v1/matchmaker-invitations", admin, {{"local_matchmaker_id", 77}, {"matchmaker_name", "新人"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string token = json::parse(made.body)["invitation_token"];
  EXPECT_TRUE(json::parse(made.body)["expires_at"].is_string());
  auto listed = json::parse(send("GET", "/api/v1/matchmaker-invitations", admin).body)["invitations"];
  // This must be an ASSERT, since the checks below index the list. The two used invitations take
  // places 0 and 1, so the new one is at 2.
  ASSERT_EQ(listed.size(), 3u);  // the two staff members' used invitations first
  // account_status is null while nobody has taken the invitation up; once it is used, the same
  // field holds the state of the new account.
  EXPECT_EQ(listed[2], (json{{"invitation_token", token}, {"status", "pending"}, {"local_matchmaker_id", 77},
                             {"matchmaker_name", "新人"}, {"account_status", nullptr}}));
  EXPECT_EQ(listed[0]["status"], "used");

  const std::string path = "/api/v1/matchmaker-invitations/" + token;
  // The order matters: the two refused deletions come first and must leave the invitation pending,
  // or the administrator's own deletion would not return 200. Another tenant's administrator gets
  // 404, not 403. Deleting a second time is also a 404, because the invitation is already voided.
  EXPECT_EQ(send("DELETE", path, tenant.staff[0].token).status, 403);
  EXPECT_EQ(send("DELETE", path, other.admin.token).status, 404);
  EXPECT_EQ(send("DELETE", path, admin).status, 200);
  EXPECT_EQ(send("DELETE", path, admin).status, 404);
  // Voiding keeps the entry in the list, at the same place, with a new status.
  EXPECT_EQ(json::parse(send("GET", "/api/v1/matchmaker-invitations", admin).body)["invitations"][2]["status"], "voided");
  const std::string used = listed[0]["invitation_token"];
  // A used invitation cannot be voided, and the answer is 409, unlike the 404 for one that is
  // already voided.
  EXPECT_EQ(send("DELETE", "/api/v1/matchmaker-invitations/" + used, admin).status, 409);

  EXPECT_EQ(send("POST", "/api/v1/matchmaker-invitations", tenant.staff[0].token, {{"local_matchmaker_id", 1}}).status,
            403);
  // The id must be a JSON number; the string "1" is not converted.
  EXPECT_EQ(send("POST", "/api/v1/matchmaker-invitations", admin, {{"local_matchmaker_id", "1"}}).status, 400);
}

TEST_F(CloudTeamPaths, TheInviteeRegistersFromTheLinkWithALoginCode) {
  // The link opens the registration page of the page that asked for it, when that is a loopback page.
  auto made = send("POST", "/api/v1/matchmaker-invitations", admin, {{"local_matchmaker_id", 50}, {"matchmaker_name", "小周"}});
  const std::string token = json::parse(made.body)["invitation_token"];
  EXPECT_EQ(json::parse(made.body)["invitation_url"], cloud.base_url() + "/#/invite-matchmaker?token=" + token);
  http::Client client;
  auto from_page = client.send({"POST", cloud.base_url() + "/api/v1/matchmaker-invitations",
                                {{"Authorization", "Bearer " + admin}, {"Origin", "http://127.0.0.1:4711"}},
                                json{{"local_matchmaker_id", 51}}.dump()});
  ASSERT_TRUE(from_page.has_value());
  EXPECT_TRUE(json::parse(from_page->body)["invitation_url"].get<std::string>().starts_with(
      "http://127.0.0.1:4711/#/invite-matchmaker?token="));

  auto checked = json::parse(public_send("GET", invitation(token, "verify")).body);
  EXPECT_EQ(checked["valid"], true);
  EXPECT_EQ(checked["matchmaker_name"], "小周");
  EXPECT_EQ(checked["expires_at"], json::parse(made.body)["expires_at"]);

  const std::string email = "zhou@hongniang.cn";
  const std::string sent = code_for(email);
  ASSERT_EQ(sent.size(), 6u);
  // Picks "000000" unless that happens to be the code sent, in which case "111111" is used, so the
  // attempt is wrong whatever code was drawn.
  auto wrong = public_send("POST", invitation(token, "accept"),
                           {{"channel", "email"}, {"target", email}, {"verification_code", sent == "000000" ? "111111" : "000000"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(code(wrong), "INVALID_CODE");

  // The code still works after the wrong attempt, so one mistake does not spend it. The address is
  // typed in mixed case here but was requested in lower case; the two are matched, and the account
  // gets the lower-case form.
  auto accepted = public_send("POST", invitation(token, "accept"),
                              {{"channel", "email"}, {"target", "Zhou@Hongniang.cn"}, {"verification_code", sent}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  auto reply = json::parse(accepted.body);
  EXPECT_EQ(reply["user"]["matcherDbId"], 50);
  EXPECT_EQ(reply["user"]["role"], "staff");
  EXPECT_EQ(reply["user"]["nickname"], "小周");
  EXPECT_EQ(reply["user"]["parentMatcherDbId"], tenant.admin.matcher_db_id);
  EXPECT_EQ(reply["user"]["verified_email"], email);
  // The token in the reply is a working login, so the invitee needs no second sign-in.
  auto me = json::parse(send("GET", "/api/user/identity", reply["jwt"].get<std::string>()).body);
  EXPECT_EQ(me["matcherDbId"], 50);
  EXPECT_EQ(me["tenantId"], tenant.tenant_id);

  // The administrator sees it used with an active account; the link is spent.
  auto listed = json::parse(send("GET", "/api/v1/matchmaker-invitations", admin).body)["invitations"];
  EXPECT_EQ(listed[2]["status"], "used");
  EXPECT_EQ(listed[2]["account_status"], "active");
  EXPECT_EQ(json::parse(public_send("GET", invitation(token, "verify")).body)["code"], "INVITATION_USED");
  // No verification code is sent at all, yet the answer is about the invitation: its state is
  // judged before the code.
  EXPECT_EQ(code(public_send("POST", invitation(token, "accept"), {{"channel", "email"}, {"target", email}})),
            "INVITATION_USED");
}

TEST_F(CloudTeamPaths, AnInvitationThatCannotBeTakenUpIsRefusedAndStaysAsItWas) {
  const std::string voided = invite(60, "甲");
  ASSERT_EQ(send("DELETE", "/api/v1/matchmaker-invitations/" + voided, admin).status, 200);
  // Creating an invitation for a row that already has an account succeeds; the conflict shows only
  // when someone tries to accept it.
  const std::string taken_id = invite(li, "乙");  // a row id that is already an account
  const std::string for_bound = invite(61, "丙");
  // Binds the address to an existing account, so that accepting with it runs into an address
  // already registered.
  cloud.cli({"bind-email", "--account", std::to_string(zhao), "--email", "zhao@hongniang.cn"});

  auto verdict = json::parse(public_send("GET", invitation(voided, "verify")).body);
  EXPECT_EQ(verdict, (json{{"valid", false}, {"code", "INVITATION_VOIDED"}, {"error", "邀请已作废，请向管理员索取新的邀请链接"}}));
  EXPECT_EQ(json::parse(public_send("GET", invitation("no-such-token", "verify")).body)["code"], "INVITATION_NOT_FOUND");

  // One row per reason for refusal. A fresh login code is requested for the row's own address
  // before accepting, so no row can fail merely because its code is missing or wrong.
  struct Case {
    std::string token;
    std::string email;
    int status;
    std::string code;
  } cases[] = {
      {voided, "a@hongniang.cn", 410, "INVITATION_VOIDED"},
      {"no-such-token", "b@hongniang.cn", 404, "INVITATION_NOT_FOUND"},
      {taken_id, "c@hongniang.cn", 409, "MATCHMAKER_ID_TAKEN"},
      {for_bound, "zhao@hongniang.cn", 409, "TARGET_REGISTERED"},
  };
  for (const auto& c : cases) {
    auto r = public_send("POST", invitation(c.token, "accept"),
                         {{"channel", "email"}, {"target", c.email}, {"verification_code", code_for(c.email)}});
    EXPECT_EQ(r.status, c.status) << c.email << r.body;
    EXPECT_EQ(code(r), c.code) << c.email;
  }
  // The two invitations refused with a conflict remain valid and could still be accepted under
  // other circumstances, for example with an unregistered address for row 61.
  for (const auto& t : {taken_id, for_bound})
    EXPECT_EQ(json::parse(public_send("GET", invitation(t, "verify")).body)["valid"], true);
  // The refused invitation for li carried the name 乙; the existing account must not have taken it
  // over.
  EXPECT_EQ(json::parse(send("GET", identity(li), admin).body)["nickname"], "李红娘");
}

TEST_F(CloudTeamPaths, TheInviteeRegistersWithAScannedInvitationQrCode) {
  const std::string token = invite(70, "小吴");
  auto qr = public_send("POST", "/api/v1/auth/wechat-qr/invitation", {{"invitation_token", token}});
  ASSERT_EQ(qr.status, 200) << qr.body;
  const std::string scene = json::parse(qr.body)["scene_str"];
  EXPECT_EQ(code(public_send("POST", "/api/v1/auth/wechat-qr/invitation", {{"invitation_token", "nope"}})),
            "INVITATION_NOT_FOUND");

  // Creating the scene proves nothing by itself: until it has been scanned, accepting with it is
  // refused. That refusal leaves the invitation usable, as the successful accept below shows.
  EXPECT_EQ(code(public_send("POST", invitation(token, "accept"), {{"qr_scene_str", scene}})), "QR_NOT_CONFIRMED");
  cloud.cli({"qr-scan", "--scene", scene});
  auto polled = json::parse(public_send("GET", "/api/v1/auth/wechat-qr/status/" + scene).body);
  EXPECT_EQ(polled, (json{{"status", "SUCCESS"}, {"scene_str", scene}}));  // no login in it
  // A scene of another invitation does not register this one.
  const std::string other_token = invite(71, "小郑");
  // The scene has been scanned by now, so only its tie to the first invitation can cause this
  // refusal. The failed attempt must not use up the scene either, since the next request needs it.
  EXPECT_EQ(code(public_send("POST", invitation(other_token, "accept"), {{"qr_scene_str", scene}})), "QR_NOT_CONFIRMED");

  auto accepted = public_send("POST", invitation(token, "accept"), {{"qr_scene_str", scene}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(json::parse(accepted.body)["user"]["matcherDbId"], 70);
  // A scene that has registered someone reads as EXPIRED afterwards.
  EXPECT_EQ(cloud.scene_status(scene).body["status"], "EXPIRED");
}

TEST_F(CloudTeamPaths, ARegisteredInviteeIsAnnouncedOnTheAdministratorsStream) {
  const std::string token = invite(72, "小冯");
  const std::string email = "feng@hongniang.cn";
  std::string accepted_body;
  // The accept is handed to the stream reader as a callback, so that the registration happens as
  // part of reading the stream and its event can be caught there.
  std::string text = cloud.read_stream("/api/v1/notifications/sse?token=" + admin, "event: matchmaker_registered", [&] {
    auto accepted = public_send("POST", invitation(token, "accept"),
                                {{"channel", "email"}, {"target", email}, {"verification_code", code_for(email)}});
    accepted_body = accepted.body;
  });
  // Checked before the stream text, so that a refused registration is reported with its own reply
  // instead of as a missing event.
  ASSERT_NE(accepted_body.find("\"matcherDbId\":72"), std::string::npos) << accepted_body;
  EXPECT_NE(text.find("event: matchmaker_registered\ndata: {\"matcherDbId\":72}\n"), std::string::npos) << text;
}

TEST_F(CloudTeamPaths, ASceneStreamTellsOnceThatItsSceneWasScanned) {
  const std::string token = invite(73, "小陈");
  auto qr = public_send("POST", "/api/v1/auth/wechat-qr/invitation", {{"invitation_token", token}});
  ASSERT_EQ(qr.status, 200) << qr.body;
  const std::string scene = json::parse(qr.body)["scene_str"];
  // The awaited text is one the expected event does not contain. If reading stopped at that event,
  // the check below that no second one follows would prove nothing.
  std::string text = cloud.read_stream("/api/v1/notifications/sse/scene/" + scene, "\n\n{never}",
                                       [&] { cloud.cli({"qr-scan", "--scene", scene}); });
  // The stream ends after its one event, which carries no login; the purpose is the page's name.
  const std::string marker = "event: qr_scan\ndata: ";
  const auto at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  const auto line_end = text.find('\n', at + marker.size());
  // Cuts the JSON out of the data line. The marker is 21 characters long, so with the marker at 0
  // and the line ending at 90, the text starts at 21 and is 69 characters long.
  const auto event = json::parse(text.substr(at + marker.size(), line_end - at - marker.size()));
  EXPECT_EQ(event, json({{"scene_str", scene}, {"purpose", "invitation-registration"}, {"status", "SUCCESS"}})) << text;
  // The search starts behind the first event, so a hit would be a second announcement of the same
  // scan.
  EXPECT_EQ(text.find("event: qr_scan", line_end), std::string::npos) << text;
  EXPECT_EQ(text.find("jwt"), std::string::npos);
  EXPECT_EQ(public_send("GET", "/api/v1/notifications/sse/scene/unknownscene").status, 404);
}

}  // namespace
}  // namespace corvalen::test
