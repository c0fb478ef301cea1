// The chat-completions client against the stand-in's AI proxy: retries of transport failures and
// server faults, the refusals worded for the user, the passes over unreadable bodies, and streamed
// replies. The stand-in's log counts the requests that arrived; the retry pauses are asked of a
// test clock that records their lengths and waits none of them.
#include <gtest/gtest.h>

#include <atomic>

#include <httplib.h>

#include "commands/ai/helpers.hpp"
#include "commands/ai_common/proxy.hpp"
#include "commands/http_retry.hpp"
#include "runtime/worker_pool.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/short_pauses.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

constexpr const char* kPrompt = "测试提示：请回答";

class ChatClient : public ::testing::Test {
 protected:
  std::expected<std::string, std::string> ask(const std::string& token) {
    // The system message is the very text the scripts are installed under, so each ask() takes the
    // next scripted reply.
    ChatRequest request{{{"system", kPrompt}, {"user", "你好"}}};
    return post_chat_completion(http::shared_http_client(), url, token, request_body_text(request), "测试");
  }
  std::expected<std::string, std::string> ask() { return ask(tenant.admin.token); }
  void script(std::string reply, int status = 200, int times = 1, bool raw = false, bool stream = false) {
    // In this initialiser stream comes before raw, the other way round from the parameters above.
    // For a 200, raw makes the text the whole response body; otherwise it becomes the content of
    // the message.
    cloud.ai_script({kPrompt, std::move(reply), status, times, stream, raw});
  }
  std::vector<long> statuses() {
    std::vector<long> out;
    // One status per request that arrived, in order, so the length of the list is also the number
    // of attempts.
    for (const auto& e : cloud.ai_log()) out.push_back(e["status"].get<long>());
    return out;
  }

  CloudStandIn cloud;
  CloudTenant tenant = cloud.create_tenant("王老板");
  // The slashes at the end must not show up in the address the client calls.
  std::string url = chat_completions_url(cloud.base_url() + "//");
  ShortPauses pauses;
};

using std::chrono::milliseconds;
using Pauses = std::vector<milliseconds>;
const Pauses kOneThenTwoSeconds{milliseconds(1000), milliseconds(2000)};

TEST_F(ChatClient, ServerFaultsAreRetriedAfterOneAndTwoSecondsAndTheReplyIsCleaned) {
  script(R"({"code":"BUSY"})", 503, 2);
  // A model often wraps its JSON in a code fence; the client takes the fence off and returns what
  // is inside.
  script("```json\n{\"ok\":true}\n```");
  log::Capture capture;
  auto reply = ask();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "{\"ok\":true}");
  EXPECT_TRUE(capture.contains("【测试】第 1 次请求返回服务端错误 503 Service Unavailable，1 秒后重试..."));
  EXPECT_TRUE(capture.contains("【测试】第 2 次请求返回服务端错误 503 Service Unavailable，2 秒后重试..."));
  EXPECT_EQ(statuses(), (std::vector<long>{503, 503, 200}));
  EXPECT_EQ(pauses.requested(), kOneThenTwoSeconds);
}

// A command body waits out its retry pause with its worker lent back to the pool: a stand-in
// serves the queue meanwhile, so retrying calls cannot hold every worker.
TEST_F(ChatClient, ARetryPauseOnAWorkerLendsTheWorkerBack) {
  script(R"({"code":"BUSY"})", 503, 1);
  script(R"({"ok":true})");
  auto& pool = runtime::global_pool();
  // The pool is shared by the whole process, so the test first makes sure that no other worker is
  // lent out; the count of 1 below then belongs to this call.
  ASSERT_EQ(pool.lent(), 0u);
  // Holding the pauses stops the call in the middle of its retry, the one moment when the lent
  // worker can be observed.
  pauses.hold();
  auto reply = pool.submit([&] { return ask(); });
  // Not an ASSERT, since leaving here would skip the release and keep the submitted call in its
  // pause.
  EXPECT_TRUE(eventually([&] { return pauses.waiting() == 1 && pool.lent() == 1; }, std::chrono::seconds(60)));
  pauses.release();
  auto answered = reply.get();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, R"({"ok":true})");
  // The answer can be ready a little before the worker is counted as returned, so this waits too.
  EXPECT_TRUE(eventually([&] { return pool.lent() == 0; }, std::chrono::seconds(60)));
}

TEST_F(ChatClient, AThirdServerFaultIsTheFailureWithItsBody) {
  // Three faults use up the three attempts. The last one is followed by no pause, which is why two
  // pauses are recorded for three requests.
  script("维护中", 503, 3);
  auto reply = ask();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "云端代理返回错误 503 Service Unavailable: 维护中");
  EXPECT_EQ(statuses(), (std::vector<long>{503, 503, 503}));
  EXPECT_EQ(pauses.requested(), kOneThenTwoSeconds);
}

TEST_F(ChatClient, NoConnectionAfterThreeAttemptsIsAnHttpError) {
  HeldPort refusing;
  url = chat_completions_url("http://127.0.0.1:" + std::to_string(refusing.port()));
  log::Capture capture;
  auto reply = ask();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("HTTP 错误: 网络请求失败（已重试 3 次）: ")) << reply.error();
  EXPECT_TRUE(capture.contains("【测试】第 1 次请求连接失败: "));
  EXPECT_TRUE(capture.contains("【测试】第 2 次请求连接失败: "));
  // The third failure is reported through the returned error and not as one more retry line.
  EXPECT_FALSE(capture.contains("第 3 次请求连接失败"));
  EXPECT_EQ(pauses.requested(), kOneThenTwoSeconds);

  // An address that cannot be used at all fails the same way.
  auto unusable = post_json_with_retry(http::shared_http_client(), "no-scheme://", "t", "{}", "测试", std::nullopt);
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().kind(), AppError::Kind::Http);
}

TEST_F(ChatClient, RefusalsEndAtOnceWithTheirTexts) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // The cloud's message is shown for a 403 whose whole body is JSON, with the exact upper-case
  // code and a message that is not blank; its spaces are kept, and a newline after the object does
  // no harm. A lower-case code, a trailing x, a null message or one ideographic space turns the
  // 403 into the expired-login text, and a 401 gets that text whatever its body says. 499 has no
  // standard reason phrase, hence the placeholder.
  const Case cases[] = {
      {403, R"({"error":"ERR_LIMIT_EXCEEDED","message":" 本月额度已用完 ","used":3})" "\n", " 本月额度已用完 "},
      {403, R"({"error":"ERR_LIMIT_EXCEEDED","message":"　"})", "登录已过期，请重新登录后重试"},
      {403, R"({"error":"err_limit_exceeded","message":"本月额度已用完"})", "登录已过期，请重新登录后重试"},
      {403, R"({"error":"ERR_LIMIT_EXCEEDED","message":"本月额度已用完"} x)", "登录已过期，请重新登录后重试"},
      {403, R"({"error":"ERR_LIMIT_EXCEEDED","message":null})", "登录已过期，请重新登录后重试"},
      {401, R"({"error":"ERR_LIMIT_EXCEEDED","message":"本月额度已用完"})", "登录已过期，请重新登录后重试"},
      {404, "", "AI 接口不存在 (404): " + url + "。请检查 cloud-proxy 是否正常运行且路由已注册 /api/ai/chat/completions"},
      {429, "slow down", "云端代理返回错误 429 Too Many Requests: slow down"},
      {499, "?", "云端代理返回错误 499 <unknown status code>: ?"},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    script(c.body, c.status);
    auto reply = ask();
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(reply.error(), c.message) << c.body;
    // The counter grows by one per case, so a single extra request in any case would be noticed
    // there.
    EXPECT_EQ(cloud.ai_log().size(), ++requests) << "no retry for " << c.status;
  }
  EXPECT_EQ(ask("not.a.token").error(), "登录已过期，请重新登录后重试");
}

TEST_F(ChatClient, AnExhaustedAllowanceShowsTheCloudsMessage) {
  // The first call uses up the allowance of one, so the second is refused by the quota and not by
  // a script.
  cloud.quota(tenant.admin.matcher_db_id, 1);
  script("{}");
  ASSERT_TRUE(ask());
  auto refused = ask();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "本月额度已用完");
  auto log = cloud.ai_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["status"], 403);
  EXPECT_EQ(log[1]["answeredBy"], "quota");
}

TEST_F(ChatClient, UnreadableBodiesAreRequestedAgainInUpToThreePasses) {
  // Each pass retries its 503s first, so one call makes at most nine requests.
  std::string garbage;
  while (garbage.size() < 500) garbage += "啊";
  // The replies are served as 503, 503, garbage, three times over: 3 passes of 3 requests make the
  // 9 counted below.
  for (int pass = 0; pass < 3; ++pass) {
    script("", 503, 2);
    script(garbage, 200, 1, /*raw=*/true);
  }
  log::Capture capture;
  auto reply = ask();
  ASSERT_FALSE(reply);
  std::string quote;
  for (int i = 0; i < 66; ++i) quote += "啊";  // 198 bytes: byte 200 falls inside the 67th character
  EXPECT_TRUE(reply.error().starts_with("响应解析失败 测试 (JSON无效: ")) << reply.error();
  // The error quotes whole characters, so the cut goes back from byte 200 to byte 198.
  EXPECT_TRUE(reply.error().ends_with("): " + quote + "...")) << reply.error();
  EXPECT_TRUE(capture.contains("【测试】响应体非 JSON (第1次)，重试: "));
  EXPECT_TRUE(capture.contains("【测试】响应体非 JSON (第2次)，重试: "));
  EXPECT_EQ(cloud.ai_log().size(), 9u);
  const auto& p = kOneThenTwoSeconds;
  // Each pass starts again at one second, and no further pause is asked for between two passes.
  EXPECT_EQ(pauses.requested(), (Pauses{p[0], p[1], p[0], p[1], p[0], p[1]}));
}

TEST_F(ChatClient, ReplyObjectsThatDoNotMatchTheRecordAreUnreadable) {
  // A fault in any choice spoils the whole reply: in the third body the first choice is fine, but
  // the second has no content. The empty reason for the null content leaves only the general
  // prefix to compare.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"x"})", "missing field `choices`"},
      {R"({"choices":[{"message":{"content":null}}]})", ""},
      {R"({"choices":[{"message":{"content":"a"}},{"message":{}}]})", "missing field `content`"},
  };
  std::size_t requests = 0;
  for (const auto& [body, why] : cases) {
    script(body, 200, 3, /*raw=*/true);
    auto reply = ask();
    ASSERT_FALSE(reply) << body;
    EXPECT_TRUE(reply.error().starts_with("响应解析失败 测试 (JSON无效: " + why)) << reply.error();
    EXPECT_TRUE(reply.error().ends_with("): " + body)) << reply.error();
    // These are 200 replies, so each pass costs one request and each case three.
    requests += 3;
    EXPECT_EQ(cloud.ai_log().size(), requests);
  }
  // An empty list still matches the record, so the body counts as readable and the call ends after
  // one request.
  script(R"({"choices":[]})", 200, 1, /*raw=*/true);
  EXPECT_EQ(ask().error(), "API 返回空结果");
  EXPECT_EQ(cloud.ai_log().size(), requests + 1);
}

TEST_F(ChatClient, StreamedRepliesAreAssembledFromTheirEvents) {
  script("```json\n{\"name\":\"张三\",\"intro\":\"喜欢旅行和摄影\"}\n```", 200, 1, false, /*stream=*/true);
  auto reply = ask();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "{\"name\":\"张三\",\"intro\":\"喜欢旅行和摄影\"}");

  // The stream holds nothing but its end mark, found despite the blank line and the indent. Having
  // no content is a final error here: the count below shows that no second request followed.
  script("\n  data: [DONE]\n\n", 200, 1, /*raw=*/true, /*stream=*/true);
  EXPECT_EQ(ask().error(), "SSE 响应拼装失败 测试: 未提取到有效 content");
  EXPECT_EQ(cloud.ai_log().size(), 2u);
}

// The server announces 1000 bytes but breaks off after 5, so the status arrives intact and reading
// the body fails. Retries for failed connections and 5xx answers do not apply; the body passes
// alone make the three requests.
TEST(ChatClientBody, ABodyThatBreaksOffIsReadAgainInUpToThreePasses) {
  httplib::Server server;
  // Atomic because the handler counts on a server thread while the test reads the value.
  std::atomic<int> requests = 0;
  server.Post("/api/ai/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("{\"cho", 5);
      return false;
    });
  });
  // Binding before the thread starts gives the port number early enough to build the address.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // The server loop has to be running before the request goes out and before stop() is called.
  EXPECT_TRUE(eventually([&] { return server.is_running(); }));

  log::Capture capture;
  auto reply = post_chat_completion(http::shared_http_client(),
                                    chat_completions_url("http://127.0.0.1:" + std::to_string(port)), "t", "{}", "测试");
  // Ends listen_after_bind, without which the join on the next line would wait for ever.
  server.stop();
  serving.join();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("响应读取失败 测试: ")) << reply.error();
  EXPECT_TRUE(capture.contains("【测试】响应读取失败 (第1次)，重试: "));
  EXPECT_TRUE(capture.contains("【测试】响应读取失败 (第2次)，重试: "));
  EXPECT_EQ(requests.load(), 3);
}

}  // namespace
}  // namespace corvalen::test
