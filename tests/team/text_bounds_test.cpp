// The bounds of a matchmaker's texts: the edit form's name, phone and avatar, the status, an
// invitation's name, the names the cloud gives and a transfer's operator. A text past its bound is
// refused with the field's name and limit and nothing is written; one at its bound is stored; a
// name stored past its bound keeps no other field from being saved.
#include <functional>

#include "team_fixture.hpp"
#include "support/wide_text.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

json refusal(const std::string& message) { return app_error("UNKNOWN_ERROR", "错误: " + message); }

class MatchmakerBounds : public TeamTest {
 protected:
  // The staff member's row as one text.
  std::string row() {
    auto c = account.connect();
    auto v = c.query_text(
        "SELECT name || '|' || coalesce(phone, '') || '|' || role || '|' || coalesce(avatar_url, '') || '|' || status || "
        "'|' || allocated_energy FROM matchmakers WHERE id = ?",
        staff_id());
    return v && *v ? **v : "";
  }
  std::string count(const std::string& sql) {
    auto c = account.connect();
    auto v = c.query_text(sql);
    return v && *v ? **v : "";
  }
};

TEST_F(MatchmakerBounds, ATextPastItsBoundIsRefusedWithItsNameAndNothingIsWritten) {
  add_matchmaker(staff_id(), "李红娘", "200");
  auto edit = [&](const std::string& key) {
    return [&, key](const std::string& t) {
      json payload = {{"name", "李红娘"}, {"allocated_energy", 200}};
      payload[key] = t;
      return json{{"id", staff_id()}, {"payload", payload}};
    };
  };
  const std::string staff_row = "row";
  struct Case {
    std::string command;
    std::function<json(const std::string&)> args;
    std::size_t bound;
    std::string message;
    std::string written;  // "row" for the staff member's row, else a query; none: the command writes elsewhere
  };
  const std::vector<Case> cases = {
      {"update_matchmaker", edit("name"), 50, "姓名过长（最多 50 个字符）", staff_row},
      {"update_matchmaker", edit("phone"), 50, "手机号过长（最多 50 个字符）", staff_row},
      {"update_matchmaker", edit("avatar_url"), 2000, "头像过长（最多 2000 个字符）", staff_row},
      {"update_matchmaker_status", [&](auto& t) { return json{{"id", staff_id()}, {"status", t}}; }, 100,
       "在职状态过长（最多 100 个字符）", staff_row},
      {"apply_cloud_identity", [&](auto& t) { return json{{"matcherDbId", staff_id()}, {"name", t}}; }, 50,
       "姓名过长（最多 50 个字符）", staff_row},
      {"create_matchmaker_invitation", [](auto& t) { return json{{"payload", {{"name", t}}}}; }, 20,
       "备注名过长（最多 20 个字符）", "SELECT COUNT(*) FROM matchmakers"},
      {"ensure_matchmaker_rows",
       [&](auto& t) {
         return json{{"rows", json::array({{{"id", 90}, {"name", t}}})}, {"apiBaseUrl", session.cloud.base_url()},
                     {"authToken", session.tenant.admin.token}};
       },
       50, "姓名过长（最多 50 个字符）", ""},
      {"batch_transfer_clients",
       [&](auto& t) { return json{{"clientIds", json::array()}, {"targetMatchmakerId", staff_id()}, {"operatorName", t}}; },
       100, "操作人过长（最多 100 个字符）", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.message);
    auto written = [&] { return c.written == staff_row ? row() : c.written.empty() ? "" : count(c.written); };
    const auto before = written();
    auto refused = call(c.command, c.args(wide_text(c.bound + 1)));
    EXPECT_EQ(refused.value, refusal(c.message)) << refused.wire;
    EXPECT_EQ(written(), before);

    auto at_bound = call(c.command, c.args(wide_text(c.bound)));
    EXPECT_NE(at_bound.value, refusal(c.message));
    if (c.written.empty()) continue;
    EXPECT_TRUE(at_bound.ok) << at_bound.value.dump().substr(0, 300);
    EXPECT_NE(written(), before);
  }
}

TEST_F(MatchmakerBounds, ANameStoredPastItsBoundKeepsNoOtherFieldFromASave) {
  const std::string long_name = wide_text(80);
  add_matchmaker(staff_id(), long_name, "200");

  auto saved = call("update_matchmaker", {{"id", staff_id()}, {"payload", {{"name", long_name}, {"phone", "13900000000"},
                                                                           {"allocated_energy", 300}}}});
  ASSERT_TRUE(saved.ok) << saved.wire;
  EXPECT_EQ(row(), long_name + "|13900000000|红娘||在职|300");
  auto applied = call("apply_cloud_identity", {{"matcherDbId", staff_id()}, {"name", long_name}, {"energyQuota", 50}});
  ASSERT_TRUE(applied.ok) << applied.wire;
  EXPECT_EQ(row(), long_name + "|13900000000|红娘||在职|50");
  auto read = call("get_matchmaker_by_id", {{"id", staff_id()}});
  ASSERT_TRUE(read.ok) << read.wire;
  EXPECT_EQ(read.value["name"], long_name);

  // A new name past the bound is refused as ever.
  auto refused = call("update_matchmaker", {{"id", staff_id()}, {"payload", {{"name", long_name + "张"}, {"allocated_energy", 50}}}});
  EXPECT_EQ(refused.value, refusal("姓名过长（最多 50 个字符）"));
  EXPECT_EQ(row(), long_name + "|13900000000|红娘||在职|50");
}

}  // namespace
}  // namespace corvalen::test
