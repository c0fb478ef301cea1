// The bounds of texts that commands store or hand to the cloud without a field of the member
// record: a match application's type (which the same-matchmaker road stores as the work order's
// type, past the CHECK of the applications table), the platform a device registers with (which the
// cloud lists for every device of the account) and the type of a picture sent to the model. A text
// past its bound is refused with the field's name and limit before anything is written or sent;
// one at its bound goes through.
#include <gtest/gtest.h>

#include <functional>

#include "db/sqlite.hpp"
#include "domain/identity.hpp"
#include "utils/crypto.hpp"
#include "support/account_db.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/ipc.hpp"
#include "support/wide_text.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

class ForwardedTextBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    me = tenant.admin.matcher_db_id;
    set_verified_identity({me, "admin"});
    auto conn = db.connect();
    ASSERT_TRUE(conn.execute("INSERT INTO matchmakers (id, name, role, status) VALUES (?, '王老板', '管理员', '在职'), "
                             "(?, '李红娘', '红娘', '在职')",
                             me, me + 100));
  }
  void TearDown() override { clear_identity_cache(); }

  std::int64_t member(const std::string& name) {
    auto conn = db.connect();
    EXPECT_TRUE(conn.execute("INSERT INTO members (matchmaker_id, name, gender, client_uid) VALUES (?, ?, 'male', ?)", me,
                             name, crypto::uuid_v4()));
    return conn.last_insert_rowid();
  }
  std::int64_t count(const std::string& sql) { return db.connect().query_int(sql).value().value_or(0); }

  CloudStandIn cloud;
  CloudTenant tenant = cloud.create_tenant("王老板");
  ScopedEnv proxy{"CLOUD_PROXY_URL", cloud.base_url()};
  TestApp app;
  AccountDb db{app, tenant.admin.matcher_db_id};
  std::int64_t me = 0;
};

json refusal(const std::string& message) { return {{"error", "UNKNOWN_ERROR"}, {"message", "错误: " + message}}; }

TEST_F(ForwardedTextBounds, ATextPastItsBoundIsRefusedBeforeAnythingIsWrittenOrSent) {
  const std::int64_t a = member("周雅"), b = member("吴昊");
  auto apply = [&](std::int64_t to) {
    return [&, to](const std::string& type) {
      return json{{"reqType", type}, {"initiatorClientId", a}, {"targetClientId", b}, {"fromMatchmakerId", me},
                  {"toMatchmakerId", to}};
    };
  };
  struct Case {
    std::string command;
    std::function<json(const std::string&)> args;
    std::size_t bound;
    json refused;                            // the rejection as the page receives it
    std::function<std::int64_t()> written;   // what the command writes or sends
    bool at_bound_goes_through = true;
  };
  const std::vector<Case> cases = {
      // The same matchmaker on both sides: the type becomes the work order's.
      {"apply_for_match", apply(me), 100, refusal("申请类型过长（最多 100 个字符）"),
       [&] { return count("SELECT COUNT(*) FROM match_work_orders"); }},
      // Another matchmaker: a text at the bound is no type the applications table takes.
      {"apply_for_match", apply(me + 100), 100, refusal("申请类型过长（最多 100 个字符）"),
       [&] { return count("SELECT COUNT(*) FROM match_applications"); }, false},
      {"register_device",
       [&](const std::string& p) { return json{{"apiBaseUrl", cloud.base_url()}, {"authToken", tenant.admin.token}, {"platform", p}}; },
       100, refusal("平台过长（最多 100 个字符）"),
       [&] { return static_cast<std::int64_t>(cloud.requests("POST", "/api/v1/auth/register-device")); }},
      // The command answers with plain texts.
      {"analyze_avatar",
       [&](const std::string& t) { return json{{"jwtToken", tenant.admin.token}, {"base64Image", "iVBORw0KGgo="}, {"mimeType", t}}; },
       100, "图片类型过长（最多 100 个字符）", [&] { return static_cast<std::int64_t>(cloud.ai_log().size()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args("x").dump());
    const auto before = c.written();
    auto refused = invoke(app, c.command, c.args(wide_text(c.bound + 1)));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, c.refused);
    EXPECT_EQ(c.written(), before);

    auto at_bound = invoke(app, c.command, c.args(wide_text(c.bound)));
    EXPECT_NE(at_bound.value, c.refused) << at_bound.wire;
    if (c.at_bound_goes_through) EXPECT_TRUE(eventually([&] { return c.written() == before + 1; })) << at_bound.wire;
    else EXPECT_EQ(at_bound.value["error"], "DATABASE_ERROR") << at_bound.wire;
  }
}

}  // namespace
}  // namespace corvalen::test
