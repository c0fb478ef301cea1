// The stand-in's binding paths as the profile page calls them, over loopback HTTP: codes read from
// the outbox, WeChat scenes confirmed by `qr-scan`, and each scene's own event stream.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "support/cloud_stand_in.hpp"
#include "utils/http_client.hpp"

namespace corvalen::test {
namespace {

using json = nlohmann::json;

// Follows the profile page's steps: ask for a code, read it from the outbox with last_code(), send
// it back through post(), then look at the account with profile(). WeChat goes through a scene
// instead, which `qr-scan` confirms and poll() reads. Members are initialized in the order they
// are declared, so `cloud` has to come before `tenant`, and `tenant` before the two tokens copied
// from it.
class CloudBindings : public ::testing::Test {
 protected:
  // Status 0 with a null body stands for an exchange that failed.
  struct Answer {
    long status = 0;
    json body;
  };

  // An empty token leaves the Authorization header out. The body is sent even when it is
  // json(nullptr), then as the text null. Parsing with exceptions off turns a reply that isn't
  // JSON into a discarded value, so its status can still be checked.
  Answer post(const std::string& path, const json& body, const std::string& token) {
    http::Headers headers{{"Content-Type", "application/json"}};
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
    auto r = http::Client().send({"POST", cloud.base_url() + path, headers, body.dump()});
    EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().message);
    if (!r) return {};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  json poll(const std::string& scene) { return cloud.scene_status(scene).body; }
  json profile(const std::string& token) {
    auto r = http::Client().send({"GET", cloud.base_url() + "/api/user/profile", {{"Authorization", "Bearer " + token}}});
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // The newest code in the outbox, which must have gone to `target`.
  std::string last_code(const std::string& target) {
    // The outbox prints one JSON object a line, the newest last, so the last line parsed is the
    // one to keep.
    std::istringstream lines(cloud.cli({"outbox"}));
    json last;
    for (std::string line; std::getline(lines, line);) last = json::parse(line);
    // Must come before value(): with an empty outbox `last` is null, on which value() would throw,
    // and this lookup turns it into an object. The check then fails and "" is returned.
    EXPECT_EQ(last["target"], target);
    return last.value("code", "");
  }
  // `target` is what the user typed, `stored` the form the service sends to: a code for
  // "13800138000" must go to "+8613800138000".
  std::string bind_code(const std::string& channel, const std::string& target, const std::string& stored) {
    EXPECT_EQ(post("/api/v1/auth/verification-code", {{"channel", channel}, {"target", target}, {"purpose", "bind"}}, "").status, 200);
    return last_code(stored);
  }
  // Binds `email` to the account of `token` with a fresh bind code.
  void bind_email(const std::string& token, const std::string& email) {
    // bind_code() runs while the body is being built, so the code exists before the bind request
    // goes out. A failed ASSERT leaves just this helper, not the test that called it.
    auto r = post("/api/v1/auth/bind-email", {{"email", email}, {"code", bind_code("email", email, email)}}, token);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  CloudStandIn cloud;
  CloudTenant tenant = cloud.create_tenant("王主管", {"李红娘"});
  std::string admin = tenant.admin.token;
  std::string staff = tenant.staff[0].token;
};

TEST_F(CloudBindings, APhoneOrAnAddressIsBoundOnlyWithTheBindCodeSentToIt) {
  // Gives the staff account an address without a code, ready for the conflict further down.
  cloud.cli({"bind-email", "--account", std::to_string(tenant.staff[0].matcher_db_id), "--email", "li@hongniang.cn"});
  EXPECT_EQ(post("/api/v1/auth/bind-email", {{"email", "wang@hongniang.cn"}, {"code", "123456"}}, "").status, 401);

  // A login code of the address does not bind it; a wrong bind code does not either.
  EXPECT_EQ(post("/api/v1/auth/verification-code", {{"channel", "email"}, {"target", "a@hongniang.cn"}}, "").status, 200);
  std::string login_code = last_code("a@hongniang.cn");
  // Code and address belong together, but the code was asked for without the purpose "bind", so
  // the answer is CODE_NOT_FOUND and not INVALID_CODE.
  EXPECT_EQ(post("/api/v1/auth/bind-email", {{"email", "a@hongniang.cn"}, {"code", login_code}}, admin).body["error"],
            "CODE_NOT_FOUND");
  // Typed with capitals and a trailing space; the outbox must show the address trimmed and in
  // lower case.
  std::string code = bind_code("email", "Wang@Hongniang.cn ", "wang@hongniang.cn");
  // One fixed wrong code could by chance be the real one, so "111111" is used when the code is
  // "000000".
  std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_EQ(post("/api/v1/auth/bind-email", {{"email", "wang@hongniang.cn"}, {"code", wrong}}, admin).body["error"],
            "INVALID_CODE");
  // The wrong try just before must not have used up the code.
  auto bound = post("/api/v1/auth/bind-email", {{"email", "wang@hongniang.cn"}, {"code", code}}, admin);
  ASSERT_EQ(bound.status, 200) << bound.body;
  EXPECT_EQ(bound.body["success"], true);
  EXPECT_EQ(bound.body["user"]["verified_email"], "wang@hongniang.cn");
  EXPECT_EQ(bound.body["user"]["matcherDbId"], tenant.admin.matcher_db_id);

  // The staff's address stays the staff's, even with a valid code for it.
  auto taken = post("/api/v1/auth/bind-email", {{"email", "li@hongniang.cn"}, {"code", bind_code("email", "li@hongniang.cn", "li@hongniang.cn")}},
                    admin);
  // The code was valid, so the refusal rests on the address having an owner. The two profiles are
  // read next to show that neither account changed.
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body["error"], "TARGET_BOUND");
  EXPECT_EQ(profile(staff)["verified_email"], "li@hongniang.cn");
  EXPECT_EQ(profile(admin)["verified_email"], "wang@hongniang.cn");

  // The page sends the number as typed without its country code.
  auto phone = post("/api/v1/auth/bind-phone", {{"phone", "13800138000"}, {"code", bind_code("sms", "13800138000", "+8613800138000")}},
                    admin);
  ASSERT_EQ(phone.status, 200) << phone.body;
  EXPECT_EQ(phone.body["user"]["phone"], "13800138000");
  EXPECT_EQ(post("/api/v1/auth/bind-phone", {{"phone", "1380013"}, {"code", "123456"}}, admin).body["error"], "INVALID_TARGET");
  auto second = post("/api/v1/auth/bind-phone", {{"phone", "13900139000"}, {"code", bind_code("sms", "13900139000", "+8613900139000")}},
                     admin);
  EXPECT_EQ(second.body["error"], "ALREADY_BOUND");
}

TEST_F(CloudBindings, UnbindingByCodeGoesToTheValueItselfAndNeverTakesTheLastWayIn) {
  bind_email(admin, "wang@hongniang.cn");
  EXPECT_EQ(post("/api/v1/auth/unbind-email", json::object(), admin).body["error"], "LAST_LOGIN_METHOD");
  EXPECT_EQ(post("/api/v1/auth/unbind-phone", json::object(), admin).body["error"], "NOT_BOUND");
  EXPECT_EQ(post("/api/v1/auth/unbind-wechat", json::object(), admin).status, 404);
  // The phone number gives the account a second way in, which is what lets the address go below.
  ASSERT_EQ(post("/api/v1/auth/bind-phone", {{"phone", "13800138000"}, {"code", bind_code("sms", "13800138000", "+8613800138000")}},
                 admin)
                .status,
            200);

  // Unbinding takes two calls: an empty body starts it and sends a code to the address, and a
  // second call with that code and "confirm" finishes it. No WeChat is bound, so no scene is
  // offered.
  auto started = post("/api/v1/auth/unbind-email", json::object(), admin);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body["sent_to"], "w***@hongniang.cn");
  EXPECT_FALSE(started.body.contains("wechat_qr"));
  std::string code = last_code("wang@hongniang.cn");
  std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_EQ(post("/api/v1/auth/unbind-email", {{"code", wrong}, {"confirm", true}}, admin).body["error"], "INVALID_CODE");
  // The page's word that WeChat confirmed it is not enough without a confirmed scene.
  EXPECT_EQ(post("/api/v1/auth/unbind-email", {{"wechat_confirmed", true}}, admin).body["error"], "WECHAT_NOT_CONFIRMED");
  auto done = post("/api/v1/auth/unbind-email", {{"code", code}, {"confirm", true}}, admin);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_FALSE(done.body["user"].contains("verified_email"));
  EXPECT_EQ(done.body["user"]["phone"], "13800138000");
  EXPECT_FALSE(profile(admin).contains("verified_email"));
  // With the address gone, the phone number is the last way in, and the refusal moves to it.
  EXPECT_EQ(post("/api/v1/auth/unbind-phone", json::object(), admin).body["error"], "LAST_LOGIN_METHOD");
}

TEST_F(CloudBindings, WeChatIsBoundAndConfirmsUnbindingsThroughScenesThatStreamTheirScan) {
  bind_email(admin, "wang@hongniang.cn");
  auto bind = post("/api/v1/auth/bind-wechat", json(nullptr), admin);
  ASSERT_EQ(bind.status, 200) << bind.body;
  const std::string scene = bind.body["scene_str"];
  EXPECT_EQ(std::string(bind.body["qr_url"]).rfind("data:image/svg+xml;base64,", 0), 0u);

  // The scene's stream, opened before the scan, reports it (the event's data ends with "}").
  std::string streamed = cloud.read_stream("/api/v1/notifications/sse/scene/" + scene, "}\n\n", [&] {
    // Runs while the stream is open. The refused scan must leave the scene waiting, so that the
    // scan without an account can still succeed.
    EXPECT_EQ(poll(scene)["status"], "WAITING");
    // Another account's WeChat cannot be bound here; a WeChat without an account can.
    auto [refused, why] =
        cloud.cli_refusal({"qr-scan", "--scene", scene, "--account", std::to_string(tenant.staff[0].matcher_db_id)});
    EXPECT_NE(refused, 0);
    EXPECT_NE(why.find("bound to another account"), std::string::npos) << why;
    cloud.cli({"qr-scan", "--scene", scene});
  });
  auto event_at = streamed.find("event: qr_scan\ndata: ");
  ASSERT_NE(event_at, std::string::npos) << streamed;
  // Offset 20 is just past "data:": 15 for the event line with its newline and 5 for the field
  // name. The blank left in front is whitespace, which the JSON parser skips; the text ends at the
  // next newline.
  auto data = json::parse(streamed.substr(event_at + 20, streamed.find('\n', event_at + 20) - event_at - 20));
  EXPECT_EQ(data, (json{{"scene_str", scene}, {"purpose", "bind"}, {"status", "SUCCESS"}}));
  EXPECT_EQ(poll(scene), (json{{"status", "SUCCESS"}, {"bound", true}}));
  EXPECT_FALSE(profile(admin).value("wechat_openid", "").empty());
  EXPECT_EQ(post("/api/v1/auth/bind-wechat", json(nullptr), admin).body["error"], "ALREADY_BOUND");

  // With WeChat bound, unbinding the address asks WeChat, and only the account's own WeChat.
  auto started = post("/api/v1/auth/unbind-email", json::object(), admin);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body["wechat_qr"], true);
  const std::string confirm = started.body["scene_str"];
  EXPECT_EQ(post("/api/v1/auth/unbind-email", {{"wechat_confirmed", true}}, admin).body["error"], "WECHAT_NOT_CONFIRMED");
  // One scene is scanned three times: by a WeChat without an account, by the staff member's, then
  // by the account's own. The third is accepted, so a refused scan doesn't use the scene up.
  EXPECT_NE(cloud.cli_refusal({"qr-scan", "--scene", confirm}).first, 0);
  EXPECT_NE(cloud.cli_refusal({"qr-scan", "--scene", confirm, "--account", std::to_string(tenant.staff[0].matcher_db_id)}).first, 0);
  cloud.cli({"qr-scan", "--scene", confirm, "--account", std::to_string(tenant.admin.matcher_db_id)});
  EXPECT_EQ(poll(confirm), (json{{"status", "SUCCESS"}, {"unbind_confirmed", true}, {"unbind_target", "email"}}));
  // The confirmation is for the address, not for anything else of the account.
  ASSERT_EQ(post("/api/v1/auth/bind-phone", {{"phone", "13800138000"}, {"code", bind_code("sms", "13800138000", "+8613800138000")}},
                 admin)
                .status,
            200);
  // Trying the confirmation on the phone number must not use it up either: the next call still
  // unbinds the address with it.
  EXPECT_EQ(post("/api/v1/auth/unbind-phone", {{"wechat_confirmed", true}}, admin).body["error"], "WECHAT_NOT_CONFIRMED");
  auto done = post("/api/v1/auth/unbind-email", {{"wechat_confirmed", true}}, admin);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_FALSE(done.body["user"].contains("verified_email"));
  EXPECT_EQ(post("/api/v1/auth/unbind-email", {{"wechat_confirmed", true}}, admin).body["error"], "NOT_BOUND");

  // An unknown scene is answered with 404 instead of a stream that would have nothing to report.
  auto unknown = http::Client().send({"GET", cloud.base_url() + "/api/v1/notifications/sse/scene/nope"});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, 404);
}

}  // namespace
}  // namespace corvalen::test
