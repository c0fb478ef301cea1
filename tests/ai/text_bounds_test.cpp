// The bounds of what the AI commands send the model: the extraction's text and current profile,
// a spreadsheet's headers and sample cells, for the command the page waits on and for its
// background task alike. A text past its bound is refused with the field's name and limit before
// any request; one at its bound reaches the model.
#include <gtest/gtest.h>

#include <functional>

#include "support/account_db.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/ipc.hpp"
#include "support/wide_text.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

class AiTextBounds : public ::testing::Test {
 protected:
  CloudStandIn cloud;
  CloudTenant tenant = cloud.create_tenant("王老板");
  ScopedEnv proxy{"CLOUD_PROXY_URL", cloud.base_url()};
  TestApp app;
  AccountDb db{app};
};

json app_refusal(const std::string& message) { return {{"error", "UNKNOWN_ERROR"}, {"message", "错误: " + message}}; }

// A client profile as JSON text of exactly `n` characters.
std::string profile_of(std::size_t n) {
  const std::string frame = R"({"selfIntro":""})";
  return R"({"selfIntro":")" + wide_text(n - frame.size()) + R"("})";
}

TEST_F(AiTextBounds, ATextPastItsBoundIsRefusedBeforeAnyRequestAndOneAtItReachesTheModel) {
  const std::string token = tenant.admin.token;
  auto parse = [&](std::size_t text, std::size_t profile) {
    json args = {{"jwtToken", token}, {"text", wide_text(text)}};
    if (profile) args["currentProfile"] = profile_of(profile);
    return args;
  };
  auto parse_task = [&](std::size_t text, std::size_t profile) { return json{{"request", parse(text, profile)}}; };
  auto sheet = [&](std::size_t header, std::size_t cells) {
    // Two sample rows, the cells of both counted together.
    return json{{"jwtToken", token},
                {"headers", json::array({wide_text(header), "性别"})},
                {"sampleRows", json::array({json::array({wide_text(cells / 2), "男"}),
                                            json::array({wide_text(cells - cells / 2 - 2), "女"})})}};
  };
  struct Case {
    std::string command;
    std::function<json(std::size_t)> args;  // the arguments with the bounded text `n` characters long
    std::size_t bound;
    json refused;
  };
  const std::vector<Case> cases = {
      // The commands the page waits on answer with plain texts, the background tasks with typed failures.
      {"parse_client_text", [&](auto n) { return parse(n, 0); }, 100000, "文字内容过长（最多 100000 个字符）"},
      {"parse_client_text", [&](auto n) { return parse(10, n); }, 500000, "当前档案过长（最多 500000 个字符）"},
      {"parse_client_materials", [&](auto n) { return json{{"jwtToken", token}, {"rawText", wide_text(n)}}; }, 100000,
       "文字内容过长（最多 100000 个字符）"},
      {"spawn_background_ai_parse", [&](auto n) { return parse_task(n, 0); }, 100000,
       app_refusal("文字内容过长（最多 100000 个字符）")},
      {"spawn_background_ai_parse", [&](auto n) { return parse_task(10, n); }, 500000,
       app_refusal("当前档案过长（最多 500000 个字符）")},
      {"map_excel_headers", [&](auto n) { return sheet(n, 10); }, 200, "表头过长（最多 200 个字符）"},
      {"map_excel_headers", [&](auto n) { return sheet(2, n); }, 200000, "示例数据过长（最多 200000 个字符）"},
      {"spawn_background_ai_excel", [&](auto n) { return sheet(n, 10); }, 200, app_refusal("表头过长（最多 200 个字符）")},
      {"spawn_background_ai_excel", [&](auto n) { return sheet(2, n); }, 200000,
       app_refusal("示例数据过长（最多 200000 个字符）")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.refused.dump());
    const auto asked = cloud.ai_log().size();
    auto refused = invoke(app, c.command, c.args(c.bound + 1));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, c.refused);
    EXPECT_EQ(cloud.ai_log().size(), asked);

    auto at_bound = invoke(app, c.command, c.args(c.bound));
    EXPECT_NE(at_bound.value, c.refused);
    EXPECT_TRUE(eventually([&] { return cloud.ai_log().size() == asked + 1; })) << at_bound.wire;
  }
}

}  // namespace
}  // namespace corvalen::test
