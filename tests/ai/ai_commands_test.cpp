// The avatar and header-mapping commands driven as the page drives them, against the stand-in's
// AI proxy reached through CLOUD_PROXY_URL: the refusals before any request, the throttle, the
// replies of the built-in model, the strict checks of scripted replies, the "ai.invoked" audits,
// the request bodies byte for byte, and forwarding to an upstream model.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <httplib.h>

#include "domain/ai_throttle.hpp"
#include "support/account_db.hpp"
#include "support/capturing_proxy.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/ipc.hpp"
#include "support/pictures.hpp"
#include "utils/crypto.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

constexpr const char* kMappingPrompt = "Excel列名映射专家";
// The avatar command's system prompt opens with these words. Scripts are installed under them, so
// they have to change together with the prompt.
constexpr const char* kAvatarPrompt = "专业婚介红娘审核头像";

class AiCommands : public ::testing::Test {
 protected:
  // The token is a parameter here so that a test can send one the proxy refuses.
  IpcReply map_headers(const json& headers, const json& rows, const std::string& token) {
    return invoke(app, "map_excel_headers", {{"jwtToken", token}, {"headers", headers}, {"sampleRows", rows}});
  }
  // A braced list of plain strings becomes a JSON array, so the default is two headers, with no
  // sample rows.
  IpcReply map_headers(const json& headers = {"姓名", "性别"}, const json& rows = json::array()) {
    return map_headers(headers, rows, tenant.admin.token);
  }
  IpcReply avatar(const std::string& image, std::optional<std::string> mime = std::nullopt) {
    json args{{"jwtToken", tenant.admin.token}, {"base64Image", image}};
    // The member is left out entirely when no type is given, because the command treats a missing
    // type and an empty one differently.
    if (mime) args["mimeType"] = *mime;
    return invoke(app, "analyze_avatar", args);
  }
  // The payloads of the "ai.invoked" audit records, once `count` of them are written.
  std::vector<json> audits(std::size_t count) {
    std::vector<json> out;
    // The audit may be written after the reply has come back, so the table is read again until
    // enough rows are there. Each round starts with an empty list, or rows from an earlier round
    // would be counted twice.
    bool written = eventually([&] {
      out.clear();
      auto c = db.connect();
      // Records can share a created_at value; rowid then keeps them in the order they were
      // inserted, which the tests rely on when they index the result.
      auto st = c.prepare("SELECT payload FROM audit_log WHERE event_type = 'ai.invoked' ORDER BY created_at, rowid");
      if (!st) return false;
      while (st->step().value_or(false)) out.push_back(json::parse(st->get_text(0)));
      return out.size() >= count;
    });
    EXPECT_TRUE(written) << "audits written: " << out.size();
    return out;
  }
  static std::string png_base64(int width, int height) {
    return crypto::base64_encode(crypto::as_bytes(picture_bytes(PictureKind::Png, width, height)));
  }

  CloudStandIn cloud;
  CloudTenant tenant = cloud.create_tenant("王老板");
  // Needs cloud to be running already, so it stands below it; db likewise stands below the app it
  // is attached to.
  ScopedEnv proxy{"CLOUD_PROXY_URL", cloud.base_url()};
  TestApp app;
  AccountDb db{app};
};

TEST_F(AiCommands, TheLoginThePoolAndTheirOrderComeBeforeAnyRequest) {
  // This app has no AccountDb attached, so it has no pool.
  TestApp logged_out;
  for (const char* command : {"map_excel_headers", "analyze_avatar"}) {
    // One object carries the arguments of both commands. The token is a space and an ideographic
    // space, which must count as blank just as an empty token would.
    json args{{"jwtToken", " \u3000"}, {"headers", json::array()}, {"sampleRows", json::array()}, {"base64Image", "QUJD"}};
    EXPECT_EQ(invoke(logged_out, command, args).value, "请先登录后再使用 AI 匹配功能") << command;
    // With a real token the same call gets one check further and stops at the missing database,
    // which fixes the order of the two checks.
    args["jwtToken"] = tenant.admin.token;
    EXPECT_EQ(invoke(logged_out, command, args).value, "配置错误: 数据库未初始化，请先登录") << command;
  }
  EXPECT_TRUE(cloud.ai_log().empty());
  // A count of 0 is met by the first query that succeeds, so this reads what is there now without
  // waiting.
  EXPECT_EQ(audits(0).size(), 0u);
}

TEST_F(AiCommands, HeaderMappingAnswersFromTheBuiltInModelAtTheCloudAddress) {
  auto r = map_headers({"姓名", "性别", "手机号", "择偶身高", "备注"}, {{"张三", "男", "13800001111", "170", ""}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(json::parse(r.value.get<std::string>()),
            (json{{"姓名", "name"}, {"性别", "gender"}, {"手机号", "phone"}, {"择偶身高", "mateHeightMin"}}));
  auto log = cloud.ai_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["answeredBy"], "model");
  EXPECT_EQ(log[0]["account"], tenant.admin.matcher_db_id);
  EXPECT_TRUE(log[0]["system"].get<std::string>().starts_with(kMappingPrompt));
  // The mapping request has no "purpose" member, and the log shows that as null.
  EXPECT_EQ(log[0]["purpose"], nullptr);
  auto audit = audits(1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["feature"], "map_excel_headers");
  EXPECT_EQ(audit[0]["status"], "success");
  // Counts the 5 headers that were sent, not the 4 that got a field: 备注 has none and is missing
  // from the mapping.
  EXPECT_EQ(audit[0]["candidate_count"], 5);
  EXPECT_TRUE(audit[0]["duration_ms"].is_number_unsigned());
}

TEST_F(AiCommands, TraditionalAndEnglishHeadersMapAsTheSimplifiedOnesDo) {
  // Several headers may share a field: 電話, 手機, Phone and mobile all become phone. Of the 18
  // headers 17 are mapped; Remarks matches nothing and is left out.
  auto r = map_headers({"姓名", "性別", "電話", "手機", "學歷", "出生日期", "身高", "Name", "Gender", "Sex", "Phone",
                        "mobile", "WeChat", "Birthday", "Date of birth", "Education", "Height", "Remarks"},
                       json::array());
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(json::parse(r.value.get<std::string>()),
            (json{{"姓名", "name"}, {"性別", "gender"}, {"電話", "phone"}, {"手機", "phone"}, {"學歷", "highestEducation"},
                  {"出生日期", "birthDate"}, {"身高", "height"}, {"Name", "name"}, {"Gender", "gender"}, {"Sex", "gender"},
                  {"Phone", "phone"}, {"mobile", "phone"}, {"WeChat", "wechat"}, {"Birthday", "birthDate"},
                  {"Date of birth", "birthDate"}, {"Education", "highestEducation"}, {"Height", "height"}}));
}

TEST_F(AiCommands, AMappingReplyWithANullValueFailsTheStrictCheckAndIsAudited) {
  cloud.ai_script({kMappingPrompt, R"({"姓名":null})"});
  json headers = json::array();
  // Twelve headers against a reply with a single member show that the audited count comes from the
  // request.
  for (int i = 1; i <= 12; ++i) headers.push_back("列" + std::to_string(i));
  auto r = map_headers(headers);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, "校验失败: LLM 输出校验失败（共 1 个错误）：\n字段 '/姓名': null is not of type \"string\"");
  auto audit = audits(1);
  ASSERT_EQ(audit.size(), 1u);
  // The duration differs from run to run, so the expected object borrows it from the record
  // itself. Comparing whole objects still proves that the record holds these four members and
  // nothing else, not even the error text.
  EXPECT_EQ(audit[0], (json{{"candidate_count", 12}, {"duration_ms", audit[0]["duration_ms"]},
                            {"feature", "map_excel_headers"}, {"status", "failed"}}));

  // The strict check asks for string values but not for any particular header, so an empty mapping
  // passes.
  cloud.ai_script({kMappingPrompt, "{}"});
  EXPECT_EQ(map_headers().value, "{}");
}

TEST_F(AiCommands, AvatarAnalysisSendsTheImageAndTheLogKeepsOnlyItsTypeAndSize) {
  std::string image = png_base64(200, 300);
  auto r = avatar(image);
  ASSERT_TRUE(r.ok) << r.value;
  auto reply = json::parse(r.value.get<std::string>());
  EXPECT_EQ(reply["isRealPerson"], true);
  EXPECT_TRUE(reply["appearanceDescription"].is_string());

  // The built-in model takes the 200 by 300 picture for a real person and this 20 by 20 one for
  // none.
  auto small = avatar("data:image/png;base64," + png_base64(20, 20), "image/gif");
  ASSERT_TRUE(small.ok) << small.value;
  EXPECT_EQ(json::parse(small.value.get<std::string>())["isRealPerson"], false);

  auto log = cloud.ai_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["purpose"], "AI调用");
  // Without a type the image goes as JPEG data; an address that is already data goes unchanged.
  EXPECT_EQ(log[0]["images"], (json::array({{{"mediaType", "image/jpeg"}, {"width", 200}, {"height", 300}}})));
  EXPECT_EQ(log[1]["images"], (json::array({{{"mediaType", "image/png"}, {"width", 20}, {"height", 20}}})));
  std::string printed = cloud.cli({"ai-log"});
  EXPECT_EQ(printed.find(tenant.admin.token), std::string::npos);
  EXPECT_EQ(printed.find("base64"), std::string::npos);
  // The first 40 characters are enough to notice even a shortened copy of the image in the printed
  // log.
  EXPECT_EQ(printed.find(image.substr(0, 40)), std::string::npos);

  auto audit = audits(2);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["feature"], "analyze_avatar");
  EXPECT_EQ(audit[0]["candidate_count"], 1);
  EXPECT_EQ(audit[1]["status"], "success");
}

TEST_F(AiCommands, AvatarRepliesOutsideTheContractFailAndAreAudited) {
  // The three replies fail at different stages: text that does not parse, a member the schema does
  // not know, and a missing isRealPerson. The null description in the third is allowed, so the
  // error names the missing member alone.
  const std::pair<std::string, std::string> cases[] = {
      {"这不是 JSON", "JSON无效: "},
      {R"({"isRealPerson":true,"age":30})",
       "校验失败: LLM 输出校验失败（共 1 个错误）：\n字段 '': Additional properties are not allowed ('age' was unexpected)"},
      {R"({"appearanceDescription":null})",
       "校验失败: LLM 输出校验失败（共 1 个错误）：\n字段 '': \"isRealPerson\" is a required property"},
  };
  for (const auto& [reply, message] : cases) {
    cloud.ai_script({kAvatarPrompt, reply});
    auto r = avatar("QUJD");
    ASSERT_FALSE(r.ok) << reply;
    // For the first case only the prefix is fixed, as the parser's own wording follows it.
    EXPECT_TRUE(r.value.get<std::string>().starts_with(message)) << r.value;
  }
  cloud.ai_script({kAvatarPrompt, R"({"isRealPerson":false,"appearanceDescription":null})"});
  // The reply is passed on as the text that came in, with its null and its member order kept.
  EXPECT_EQ(avatar("QUJD").value, R"({"isRealPerson":false,"appearanceDescription":null})");
  auto audit = audits(4);
  ASSERT_EQ(audit.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(audit[i]["status"], "failed");
  EXPECT_EQ(audit[3]["status"], "success");
}

TEST_F(AiCommands, AFourthCallWhileThreeAreRunningIsRefusedWithoutARequest) {
  // A proxy that holds the requests until the test lets them go.
  CapturingProxy holding(R"({"choices":[{"message":{"content":"{}"}}]})");
  holding.hold();
  ScopedEnv to_holding{"CLOUD_PROXY_URL", holding.base_url()};
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves under them.
  std::vector<IpcReply> held(3);
  std::vector<std::thread> calls;
  // The index is captured by value because the loop goes on changing i while the threads run.
  for (int i = 0; i < 3; ++i) calls.emplace_back([&, i] { held[i] = map_headers(); });
  // The three take their permits before their requests: once the three requests are in, no
  // permit is free, and the probe cannot take one from a call that is about to start.
  const bool arrived = holding.wait_for_requests(3);
  // An EXPECT and not an ASSERT: leaving the test here would destroy threads that are still
  // joinable, which ends the process. The release and the joins below must run in either case.
  EXPECT_TRUE(arrived) << holding.bodies().size() << " requests arrived";
  if (arrived) {
    EXPECT_FALSE(app.throttle->try_acquire().has_value());
    // The refused call is an avatar call while header mappings hold the permits, so both commands
    // draw on the same three.
    auto refused = invoke(app, "analyze_avatar", {{"jwtToken", tenant.admin.token}, {"base64Image", "QUJD"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "当前 AI 算力通道拥挤（最多 3 路并发），请稍后再试");
  }
  // Must come before the joins, since the calls cannot return while their requests are held.
  holding.release();
  for (auto& t : calls) t.join();
  for (const auto& h : held) EXPECT_EQ(h.value, "{}");
  // Still three, so the refused call sent nothing.
  EXPECT_EQ(holding.bodies().size(), 3u);
  EXPECT_EQ(audits(3).size(), 3u);

  // With the three ended the next call goes ahead.
  EXPECT_TRUE(map_headers().ok);
  EXPECT_EQ(holding.bodies().size(), 4u);
}

TEST_F(AiCommands, FailedCallsGiveTheirPermitsBack) {
  // There are as many failures as permits. If even one failed call kept its permit, the loop below
  // could not take three.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(map_headers({"姓名"}, json::array(), "expired.token").value, "登录已过期，请重新登录后重试");
  std::vector<AiThrottle::Permit> permits;
  for (int i = 0; i < 3; ++i) {
    auto p = app.throttle->try_acquire();
    ASSERT_TRUE(p) << "permit " << i;
    // Keeping the permits in the vector holds them; a permit dropped at the end of each round
    // would leave room for the fourth attempt.
    permits.push_back(std::move(*p));
  }
  EXPECT_FALSE(app.throttle->try_acquire());
}

TEST_F(AiCommands, TheProxySettingWinsAndTheBodiesAreWrittenByteForByte) {
  CapturingProxy proxy_at_setting(R"({"choices":[{"message":{"content":"{\"isRealPerson\":true}"}}]})");
  auto c = db.connect();
  ASSERT_TRUE(c.execute("INSERT INTO settings (key, value) VALUES ('proxy_base_url', ?)", proxy_at_setting.base_url() + "//"));

  // The rows are spelled with json::array because nlohmann reads a braced list of pairs that start
  // with a string as an object: {{"张三", "男"}, {"李四", "女"}} would arrive as two members, not two
  // rows.
  auto mapped = map_headers({"姓名", "性别"}, json::array({json::array({"张三", "男"}), json::array({"李四", "女"})}));
  // The capturing proxy answers every call as an avatar judgement.
  EXPECT_EQ(mapped.value, "校验失败: LLM 输出校验失败（共 1 个错误）：\n字段 '/isRealPerson': true is not of type \"string\"");
  auto r = avatar("QUJD");
  ASSERT_TRUE(r.ok) << r.value;
  // A type that is present but empty is used as it is, so the address becomes data:;base64,QUJD
  // instead of falling back to image/jpeg.
  ASSERT_TRUE(avatar("QUJD", "").ok);
  auto bodies = proxy_at_setting.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // Compared as text, since a JSON comparison would hide the order of members. This body puts role
  // before content and stream before response_format, while the avatar body below is sorted by
  // name.
  EXPECT_EQ(bodies[0],
            R"({"messages":[{"role":"system","content":"Excel列名映射专家。返回JSON字典{\"Excel列名\":\"系统字段名\"}。\n系统字段：name,gender,birthDate,height,weight,currentResidence,nativePlace,highestEducation,occupation,annualIncome,maritalStatus,hasChildren,hasHouse,hasCar,isStateEmployee,phone,wechat,selfIntro,mateAgeMin,mateAgeMax,mateHeightMin,mateEducation,coreRequirements"},{"role":"user","content":"列名：姓名、性别\n样本：\n第1行: 张三|男\n第2行: 李四|女"}],"stream":false,"response_format":{"type":"json_object"}})");
  EXPECT_EQ(bodies[1],
            R"({"messages":[{"content":"专业婚介红娘审核头像。返回JSON：{\"isRealPerson\":true/false,\"appearanceDescription\":\"30-50字描述或null\"}","role":"system"},{"content":[{"image_url":{"url":"data:image/jpeg;base64,QUJD"},"type":"image_url"},{"text":"分析头像","type":"text"}],"role":"user"}],"purpose":"AI调用","response_format":{"type":"json_object"}})");
  EXPECT_NE(bodies[2].find(R"("url":"data:;base64,QUJD")"), std::string::npos) << bodies[2];
  EXPECT_EQ(proxy_at_setting.authorization(), "Bearer " + tenant.admin.token);
  // Nothing reached the address in the environment, so the stored setting took its place.
  EXPECT_TRUE(cloud.ai_log().empty());
}

TEST(AiUpstream, TheStandInForwardsToAnUpstreamModelWithTheModelAdded) {
  CloudStandIn upstream;
  auto upstream_tenant = upstream.create_tenant("上游");
  CloudStandIn cloud({"--llm-upstream", upstream.base_url() + "/api/ai", "--llm-model", "corvalen-test-model"},
                     {{"CORVALEN_LLM_API_KEY", upstream_tenant.admin.token}});
  auto tenant = cloud.create_tenant("王老板");
  ScopedEnv proxy{"CLOUD_PROXY_URL", cloud.base_url()};
  TestApp app;
  AccountDb db{app};

  auto r = invoke(app, "map_excel_headers",
                  {{"jwtToken", tenant.admin.token}, {"headers", {"姓名"}}, {"sampleRows", json::array()}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(json::parse(r.value.get<std::string>()), (json{{"姓名", "name"}}));
  auto here = cloud.ai_log();
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0]["answeredBy"], "upstream");
  auto there = upstream.ai_log();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0]["model"], "corvalen-test-model");
  EXPECT_EQ(there[0]["account"], upstream_tenant.admin.matcher_db_id);
  EXPECT_EQ(there[0]["answeredBy"], "model");
  EXPECT_TRUE(there[0]["system"].get<std::string>().starts_with(kMappingPrompt));
}

}  // namespace
}  // namespace corvalen::test
