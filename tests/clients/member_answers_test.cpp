// The yes/no answers 有无房产, 有无车辆 and 是否在编 as the form, the import and the edit give them:
// true, false, or still open (待确认, null). An open answer is stored as NULL, read back as null,
// and matched by neither the 有 nor the 无 filter of the client list.
#include <algorithm>

#include "clients_fixture.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

class MemberAnswers : public test::Agency {
 protected:
  std::string answers(std::int64_t id) {
    return text("SELECT quote(has_house) || '|' || quote(has_car) || '|' || quote(is_state_employee) FROM members "
                "WHERE id = ?",
                id)
        .value_or("no row");
  }
  std::vector<std::string> listed(const json& filter) {
    auto r = call("get_members", {{"matchmakerId", admin().matcher_db_id}, {"filter", filter}});
    EXPECT_TRUE(r.ok) << r.wire;
    std::vector<std::string> out;
    for (const auto& m : r.value["data"]) out.push_back(m["name"]);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(MemberAnswers, OpenAnswersAreStoredReadAndFilteredAsOpen) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto open = add(owner, {{"name", "甲"}, {"hasHouse", nullptr}, {"hasCar", false}});
  const auto no = add(owner, {{"name", "乙"}, {"hasHouse", false}, {"hasCar", true}, {"isStateEmployee", true}});
  const auto yes = add(owner, {{"name", "丙"}, {"hasHouse", true}, {"isStateEmployee", false}});
  EXPECT_EQ(answers(open), "NULL|0|NULL");
  EXPECT_EQ(answers(no), "0|1|1");
  EXPECT_EQ(answers(yes), "1|NULL|0");

  auto view = call("get_member_by_id", {{"id", open}, {"matchmakerId", owner}});
  ASSERT_TRUE(view.ok) << view.wire;
  EXPECT_TRUE(view.value["hasHouse"].is_null());
  EXPECT_EQ(view.value["hasCar"], false);
  EXPECT_TRUE(view.value["isStateEmployee"].is_null());
  auto page = call("get_members", {{"matchmakerId", owner}, {"filter", {{"keyword", "甲"}}}});
  ASSERT_TRUE(page.ok) << page.wire;
  ASSERT_EQ(page.value["data"].size(), 1u);
  EXPECT_TRUE(page.value["data"][0]["hasHouse"].is_null());
  EXPECT_EQ(page.value["data"][0]["hasCar"], false);

  const std::vector<std::pair<json, std::vector<std::string>>> filters = {
      {{{"hasHouse", false}}, {"乙"}},
      {{{"hasHouse", true}}, {"丙"}},
      {{{"hasCar", false}}, {"甲"}},
      {{{"hasCar", true}}, {"乙"}},
      {json::object(), {"丙", "乙", "甲"}},
  };
  for (const auto& [filter, names] : filters) EXPECT_EQ(listed(filter), names) << filter.dump();

  // The edit form sets an answer back to 待确认, and gives one.
  auto edit = call("get_member_by_id", {{"id", no}, {"matchmakerId", owner}});
  ASSERT_TRUE(edit.ok) << edit.wire;
  json data = edit.value;
  data["hasHouse"] = nullptr;
  data["isStateEmployee"] = false;
  auto saved = call("update_member", {{"id", no}, {"data", data}, {"sensitiveSnapshot", data["sensitiveSnapshot"]}});
  ASSERT_TRUE(saved.ok) << saved.wire;
  EXPECT_EQ(answers(no), "NULL|1|0");
}

TEST_F(MemberAnswers, AnImportedRowWithoutAnAnswerLeavesItOpen) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const json rows = json::array({{{"name", "丁"}},
                                 {{"name", "戊"}, {"hasHouse", false}, {"hasCar", true}, {"isStateEmployee", nullptr}}});
  auto r = call("bulk_add_members", {{"members", rows}, {"matchmakerId", owner}});
  ASSERT_TRUE(r.ok) << r.wire;
  ASSERT_EQ(r.value, 2);
  EXPECT_EQ(answers(*integer("SELECT id FROM members WHERE name = '丁'")), "NULL|NULL|NULL");
  EXPECT_EQ(answers(*integer("SELECT id FROM members WHERE name = '戊'")), "0|1|NULL");
}

}  // namespace
}  // namespace corvalen
