// The stand-in's login paths as the page uses them: e-mail codes read from the outbox, WeChat QR
// scenes confirmed by `qr-scan`, the cross-origin rules for a page on the loopback bridge, and the
// notifications (the stream's delivery is walked by the browser tests).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "support/cloud_stand_in.hpp"
#include "utils/crypto.hpp"
#include "utils/http_client.hpp"

namespace corvalen::test {
namespace {

// `body` is the parsed JSON, while `raw` keeps the whole response for header checks and failure
// messages. After a transport failure the defaults remain, so status is 0 and no HTTP status check
// can match it by accident.
struct Reply {
  long status = 0;
  nlohmann::json body;
  http::Response raw;
};

// Sends one request on a fresh client. A null `body`, the default and what `nullptr` converts to,
// means an empty request body and no Content-Type; any other value is dumped as JSON. `headers` is
// taken by value, so the added Content-Type stays out of the caller's list.
Reply call(const CloudStandIn& cloud, const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
           http::Headers headers = {}) {
  http::Client client;
  if (!body.is_null()) headers.push_back({"Content-Type", "application/json"});
  auto r = client.send({method, cloud.base_url() + path, headers, body.is_null() ? "" : body.dump()});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  if (!r) return {};
  // The `false` turns off parse exceptions: an empty or non-JSON reply becomes a discarded value.
  // Indexing such a value by key would throw, so a caller that expects no JSON, like the preflight
  // test, should look only at `status` and `raw`.
  return {r->status, nlohmann::json::parse(r->body, nullptr, false), *r};
}

// The command prints one JSON object per line. The order of the lines is kept, which lets a test
// take the newest code with `back()`; a line that is not JSON throws and fails the test.
std::vector<nlohmann::json> outbox(CloudStandIn& cloud) {
  std::istringstream lines(cloud.cli({"outbox"}));
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

nlohmann::json code_request(const std::string& target) { return {{"channel", "email"}, {"target", target}, {"purpose", "login"}}; }
// The target and channel must name the same address that code_request() was given, because the
// code is looked up by them and not by a request id.
nlohmann::json verify(const std::string& target, const std::string& code) {
  return {{"channel", "email"}, {"target", target}, {"code", code}, {"device_id", "dev-1"}};
}

TEST(CloudLogin, ACodeFromTheOutboxLogsTheBoundAccountInOnce) {
  CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王主管", {"李红娘"});
  cloud.cli({"bind-email", "--account", std::to_string(tenant.staff[0].matcher_db_id), "--email", "Li@Agency.cn"});

  EXPECT_EQ(call(cloud, "POST", "/api/v1/auth/verification-code", code_request(" li@agency.CN ")).body["success"], true);
  auto sent = outbox(cloud);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["channel"], "email");
  EXPECT_EQ(sent[0]["target"], "li@agency.cn");
  std::string code = sent[0]["code"];
  ASSERT_EQ(code.size(), 6u);

  // The guess has to differ from the real code, whatever that is: a code of "000000" is answered
  // with "111111", any other with "000000". One wrong guess must also leave the code usable, as
  // the next request logs in with it.
  auto wrong = call(cloud, "POST", "/api/v1/auth/verify", verify("li@agency.cn", code == "000000" ? "111111" : "000000"));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body["error"], "INVALID_CODE");
  EXPECT_EQ(wrong.body["code"], "INVALID_CODE");

  auto ok = call(cloud, "POST", "/api/v1/auth/verify", verify("li@agency.cn", code));
  ASSERT_EQ(ok.status, 200) << ok.raw.body;
  EXPECT_EQ(ok.body["verified"], true);
  EXPECT_EQ(ok.body["status"], "LOGIN_SUCCESS");
  EXPECT_EQ(ok.body["user"]["matcherDbId"], tenant.staff[0].matcher_db_id);
  EXPECT_EQ(ok.body["user"]["role"], "staff");
  EXPECT_EQ(ok.body["user"]["nickname"], "李红娘");
  EXPECT_EQ(ok.body["user"]["verified_email"], "li@agency.cn");
  // A staff login also names its administrator, which ties the account to the agency it belongs
  // to.
  EXPECT_EQ(ok.body["user"]["parentMatcherDbId"], tenant.admin.matcher_db_id);

  // The token works on the account paths; the used code does not work twice.
  std::string token = ok.body["token"];
  auto profile = call(cloud, "GET", "/api/user/profile", nullptr, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(profile.body["nickname"], "李红娘");
  EXPECT_EQ(profile.body["energy_quota"], -1);
  EXPECT_EQ(call(cloud, "POST", "/api/v1/auth/verify", verify("li@agency.cn", code)).body["error"], "CODE_NOT_FOUND");
  // Returns just the status, since the length limit tested below shows in nothing else. The image
  // list is empty here; files go through post_form().
  auto feedback = [&](const std::string& content) {
    return call(cloud, "POST", "/api/v1/feedback", {{"feedback_type", "bug"}, {"content", content}, {"image_paths", nlohmann::json::array()}},
                {{"Authorization", "Bearer " + token}})
        .status;
  };
  // The limit counts characters, not bytes: "字" takes three bytes in UTF-8, so the accepted text
  // is 1500 bytes long, and one more character, the 501st, is refused.
  std::string five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred += "字";
  EXPECT_EQ(feedback(five_hundred), 200);
  EXPECT_EQ(feedback(five_hundred + "字"), 400);
  // No body is sent, so the account can come only from the bearer token; the reply has to name the
  // same user.
  auto refreshed = call(cloud, "POST", "/api/v1/auth/refresh", nullptr, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(refreshed.status, 200);
  EXPECT_EQ(refreshed.body["user"]["id"], tenant.staff[0].user_id);
}

TEST(CloudLogin, CodesAreRateLimitedSpentAfterFiveGuessesAndUnknownAddressesAreNewUsers) {
  CloudStandIn cloud;
  cloud.create_tenant("王主管");
  EXPECT_EQ(call(cloud, "POST", "/api/v1/auth/verification-code", code_request("nobody@x.cn")).status, 200);
  // The second request follows at once and is refused. The outbox still holds one message
  // afterwards, so a refused request sends no code and the first one stays valid.
  auto again = call(cloud, "POST", "/api/v1/auth/verification-code", code_request("nobody@x.cn"));
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.body["error"], "RATE_LIMITED");
  EXPECT_EQ(outbox(cloud).size(), 1u);
  std::string code = outbox(cloud)[0]["code"];
  // The code is right but no account is bound to the address, so the answer is NEW_USER rather
  // than an error.
  EXPECT_EQ(call(cloud, "POST", "/api/v1/auth/verify", verify("nobody@x.cn", code)).body["status"], "NEW_USER");

  // The cases are a text without "@", an empty target and a domain without a dot.
  for (auto bad : {"not-an-address", "", "a@b"}) {
    EXPECT_EQ(call(cloud, "POST", "/api/v1/auth/verification-code", code_request(bad)).body["error"], "INVALID_TARGET") << bad;
  }
  // "x" is no valid address either, so this also shows that the channel is judged before the
  // target.
  EXPECT_EQ(call(cloud, "POST", "/api/v1/auth/verification-code", {{"channel", "fax"}, {"target", "x"}}).body["error"],
            "INVALID_CHANNEL");

  // Five wrong guesses spend the code: the right one no longer opens it.
  EXPECT_EQ(call(cloud, "POST", "/api/v1/auth/verification-code", code_request("guess@x.cn")).status, 200);
  std::string right = outbox(cloud).back()["code"];
  std::string wrong = right == "000000" ? "111111" : "000000";
  // The replies to the guesses are not checked, only their effect: afterwards the right code gets
  // CODE_NOT_FOUND, the same answer a used code gets.
  for (int i = 0; i < 5; ++i) call(cloud, "POST", "/api/v1/auth/verify", verify("guess@x.cn", wrong));
  EXPECT_EQ(call(cloud, "POST", "/api/v1/auth/verify", verify("guess@x.cn", right)).body["error"], "CODE_NOT_FOUND");
}

TEST(CloudLogin, AScannedQrSceneHandsOutOneTokenThenCountsAsExpired) {
  CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王主管");
  auto scene = call(cloud, "POST", "/api/v1/auth/wechat-qr", {{"device_id", "dev-1"}});
  ASSERT_EQ(scene.status, 200);
  std::string s = scene.body["scene_str"];
  // `rfind` with position 0 can match only at the start, so a result of 0 means the URL begins
  // with this prefix. The QR picture is thus inline and needs no second request.
  EXPECT_EQ(std::string(scene.body["qr_url"]).rfind("data:image/svg+xml;base64,", 0), 0u);

  EXPECT_EQ(call(cloud, "GET", "/api/v1/auth/wechat-qr/status/" + s).body["status"], "WAITING");
  EXPECT_EQ(call(cloud, "GET", "/api/v1/auth/wechat-qr/status/" + s).status, 429);  // polled again at once
  cloud.cli({"qr-scan", "--scene", s, "--account", std::to_string(tenant.admin.matcher_db_id)});
  // A bare poll was refused with 429 a moment ago, so the status is read through scene_status()
  // from here on.
  auto done = cloud.scene_status(s);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body["status"], "SUCCESS");
  EXPECT_FALSE(std::string(done.body["token"]).empty());
  EXPECT_EQ(done.body["user"]["matcherDbId"], tenant.admin.matcher_db_id);
  // The token was handed out by the read before this one. A second read finds the scene EXPIRED,
  // which differs from a scene that was never issued: that is a 404.
  EXPECT_EQ(cloud.scene_status(s).body["status"], "EXPIRED");
  EXPECT_EQ(call(cloud, "GET", "/api/v1/auth/wechat-qr/status/unknown").status, 404);
}

TEST(CloudLogin, CrossOriginCallsAreOpenToLoopbackPagesOnly) {
  CloudStandIn cloud;
  // A browser sends this OPTIONS request by itself before a cross-origin POST with JSON or an
  // Authorization header, and drops the POST if the answer does not allow it.
  auto preflight = [&](const std::string& origin) {
    return call(cloud, "OPTIONS", "/api/v1/auth/verify", nullptr,
                {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
  };
  auto loopback = preflight("http://127.0.0.1:43121");
  EXPECT_EQ(loopback.status, 204);
  EXPECT_EQ(loopback.raw.header("access-control-allow-origin"), "http://127.0.0.1:43121");
  EXPECT_NE(loopback.raw.header("access-control-allow-headers")->find("Authorization"), std::string::npos);
  EXPECT_EQ(preflight("http://localhost:8080").status, 204);
  // The second origin begins with the loopback address but is another host, so comparing prefixes
  // would let it in. "null" is what browsers send for pages without an origin of their own, such
  // as sandboxed frames. A refusal must also carry no allow-origin header.
  for (auto origin : {"https://evil.example", "http://127.0.0.1.evil.example", "null"}) {
    auto r = preflight(origin);
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_FALSE(r.raw.header("access-control-allow-origin")) << origin;
  }
  // The browser checks the header on the real reply too, not only on the preflight, so it must be
  // there as well. The ports 43121, 8080 and 9 show that the port is free to vary.
  auto plain = call(cloud, "POST", "/api/v1/auth/verification-code", code_request("a@b.cn"), {{"Origin", "http://localhost:9"}});
  EXPECT_EQ(plain.raw.header("access-control-allow-origin"), "http://localhost:9");
}

TEST(CloudLogin, NotificationsAreListedAndMarkedReadAndTheStreamNeedsAToken) {
  CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王主管");
  std::string id = std::to_string(tenant.admin.matcher_db_id);
  http::Client client;
  // A browser's EventSource cannot set an Authorization header, so the stream takes its token in
  // the query.
  auto unauthorized = client.send({"GET", cloud.base_url() + "/api/v1/notifications/sse?token=bad", {}, ""});
  ASSERT_TRUE(unauthorized.has_value());
  EXPECT_EQ(unauthorized->status, 401);

  cloud.cli({"notify", "--account", id, "--title", "新客户分配", "--content", "管理员为你分配了 1 位客户"});
  auto list = call(cloud, "GET", "/api/v1/notifications?page=1&per_page=50", nullptr,
                   {{"Authorization", "Bearer " + tenant.admin.token}});
  ASSERT_EQ(list.body["items"].size(), 1u);
  EXPECT_EQ(list.body["items"][0]["title"], "新客户分配");
  EXPECT_EQ(list.body["items"][0]["read_at"], nullptr);
  std::string nid = list.body["items"][0]["id"];
  EXPECT_EQ(call(cloud, "PATCH", "/api/v1/notifications/" + nid + "/read", {{"user_id", tenant.admin.user_id}}, {{"Authorization", "Bearer " + tenant.admin.token}}).status, 200);
  auto unread = call(cloud, "GET", "/api/v1/notifications?unread=true", nullptr, {{"Authorization", "Bearer " + tenant.admin.token}});
  EXPECT_TRUE(unread.body["items"].empty());
}

TEST(CloudLogin, AKickReachesOnlyTheStreamsOfItsAccount) {
  CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王主管", {"李红娘"});
  std::string staff = std::to_string(tenant.staff[0].matcher_db_id);
  std::string admin = std::to_string(tenant.admin.matcher_db_id);
  // The staff account is kicked first. If that event leaked into the administrator's stream, it
  // would come ahead of the "new_login" one.
  std::string text = cloud.read_stream("/api/v1/notifications/sse?token=" + tenant.admin.token, "event: kick", [&] {
    cloud.cli({"kick", "--account", staff});
    cloud.cli({"kick", "--account", admin, "--reason", "new_login"});
  });
  EXPECT_NE(text.find("event: kick\ndata: {\"reason\":\"new_login\"}\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("admin_kick"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvalen::test

namespace corvalen::test {
namespace {

// One part of a multipart form: a field, or a file when `file_name` is set.
struct Part {
  // The order matters to the brace lists below: {"content", "x"} is a plain field, while a file
  // gives all four values. `type` is written only when `file_name` is set.
  std::string name{}, value{}, file_name{}, type{};
};

// Builds the form by hand. Each part opens with "--" and the boundary, then its headers, an empty
// line and the value; the last line adds a closing "--". Names and values go in unescaped, so they
// must hold neither the boundary nor, in names, a quote or line break.
Reply post_form(const CloudStandIn& cloud, const std::string& path, const std::vector<Part>& parts,
                const std::string& token) {
  const std::string boundary = "----corvalen-test-boundary";
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.file_name.empty()) body += "; filename=\"" + p.file_name + "\"\r\nContent-Type: " + p.type;
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  http::Client client;
  auto r = client.send({"POST", cloud.base_url() + path,
                        {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"Authorization", "Bearer " + token}},
                        body});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  if (!r) return {};
  return {r->status, nlohmann::json::parse(r->body, nullptr, false), *r};
}

TEST(CloudFeedback, ScreenshotsArriveAsFilesAndAreKeptWithTheFeedback) {
  CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王主管");
  // The length is needed because the literal holds zero bytes: without it the string would end at
  // the first one, after 8 bytes instead of 16.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  auto sent = post_form(cloud, "/api/v1/feedback",
                        {{"feedback_type", "bug"},
                         {"content", "保存客户时卡住"},
                         {"images", png, "截图 1.png", "image/png"},
                         {"images", "%PDF-1.4", "log.pdf", "application/pdf"}},
                        tenant.admin.token);
  ASSERT_EQ(sent.status, 200) << sent.raw.body;

  auto script = post_form(cloud, "/api/v1/feedback",
                          {{"feedback_type", "bug"}, {"content", "x"}, {"images", "<script>", "a.html", "text/html"}},
                          tenant.admin.token);
  EXPECT_EQ(script.status, 400);
  // Each image is acceptable by itself, so the refusal comes from their number.
  std::vector<Part> six{{"feedback_type", "other"}, {"content", "六张"}};
  for (int i = 0; i < 6; ++i) six.push_back({"images", png, std::to_string(i) + ".png", "image/png"});
  EXPECT_EQ(post_form(cloud, "/api/v1/feedback", six, tenant.admin.token).status, 400);

  // Three forms were posted but one is kept, so a refused form leaves no feedback behind.
  auto kept = nlohmann::json::parse(cloud.cli({"feedback"}));
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0]["account_id"], tenant.admin.matcher_db_id);
  EXPECT_EQ(kept[0]["content"], "保存客户时卡住");
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // in the braces. The names stay in upload order.
  EXPECT_EQ(kept[0]["image_paths"], (nlohmann::json{"截图 1.png", "log.pdf"}));
  ASSERT_EQ(kept[0]["images"].size(), 2u);
  EXPECT_EQ(kept[0]["images"][0]["name"], "截图 1.png");
  EXPECT_EQ(kept[0]["images"][0]["content_type"], "image/png");
  EXPECT_EQ(kept[0]["images"][0]["size"], 16);
  // The digest is taken over the bytes sent, so a file cut at a zero byte or altered on the way
  // would not match.
  EXPECT_EQ(kept[0]["images"][0]["sha256"], crypto::hex_encode(crypto::sha256(crypto::as_bytes(png))));
  EXPECT_EQ(kept[0]["images"][1]["size"], 8);
}

}  // namespace
}  // namespace corvalen::test
