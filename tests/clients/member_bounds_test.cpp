// The bounds of a member's texts, lists and numbers, through add_member, update_member and
// bulk_add_members: a value at its bound is stored, one past it is refused with the field's name
// and nothing of it is written (of an import, nothing of that row).
#include <string>

#include "clients_fixture.hpp"
#include "domain/sensitive.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

class MemberBounds : public test::Agency {
 protected:
  // The value stored for `key`: the contacts as the owner's key opens them from the extended
  // profile (the administrator's view of a staff member's client does not show them), every other
  // field as the record read back shows it.
  json stored(std::int64_t id, const std::string& key, const json& read) {
    if (key != "phone" && key != "wechat") return read[key];
    auto sealed = extra_profile(id)[key];
    if (!sealed.is_string()) return sealed;
    auto opened = decrypt_sensitive_value(sealed.get<std::string>(), staff().matcher_db_id);
    return opened ? json(*opened) : json("unreadable");
  }
};

// `n` characters, each three bytes in UTF-8, so that a bound counted in bytes would show.
std::string chars(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "张";
  return s;
}

json list_of(std::size_t n) {
  json list = json::array();
  for (std::size_t i = 0; i < n; ++i) list.push_back("读书");
  return list;
}

TEST_F(MemberBounds, AFieldPastItsBoundIsRefusedWithItsNameAndAtItsBoundStored) {
  login_admin();
  const auto owner = staff().matcher_db_id;
  matchmaker_row(owner, "李红娘", admin().matcher_db_id);
  struct Case {
    std::string key;
    json at_bound, past_bound;
    std::string message;
  };
  const Case cases[] = {
      {"name", chars(100), chars(101), "姓名过长（最多 100 个字符）"},
      {"phone", std::string(100, '1'), std::string(101, '1'), "手机号过长（最多 100 个字符）"},
      {"wechat", std::string(100, 'w'), std::string(101, 'w'), "微信号过长（最多 100 个字符）"},
      {"selfIntro", chars(5000), chars(5001), "自我介绍过长（最多 5000 个字符）"},
      // The columns' texts take their bound from the table of fields, as the two texts' keys do.
      {"highestEducation", chars(100), chars(101), "最高学历过长（最多 100 个字符）"},
      {"currentResidence", chars(5000), chars(5001), "现住地过长（最多 5000 个字符）"},
      {"hobbies", list_of(200), list_of(201), "兴趣爱好条目过多（最多 200 项）"},
      // Counted through nested lists, by the entries of the inner lists, and by the characters of
      // all the entries together.
      {"parentsInfo", json::array({list_of(150), list_of(50)}), json::array({list_of(150), list_of(51)}),
       "父母情况条目过多（最多 200 项）"},
      {"siblingsInfo", json::array({json::array(), json::array({list_of(199)})}),
       json::array({json::array(), json::array({list_of(199), json::object()})}),
       "兄弟姐妹条目过多（最多 200 项）"},
      {"mateCity", json::array({chars(2500), chars(2500)}), json::array({chars(2500), chars(2501)}),
       "对方城市要求过长（最多 5000 个字符）"},
  };
  for (const auto& c : cases) {
    const auto before = integer("SELECT COUNT(*) FROM members");
    auto refused = call("add_member", {{"data", {{"matchmakerId", owner}, {c.key, c.past_bound}}}});
    EXPECT_FALSE(refused.ok) << c.key;
    EXPECT_EQ(refused.value, json({{"error", "UNKNOWN_ERROR"}, {"message", "错误: " + c.message}})) << c.key;
    EXPECT_EQ(integer("SELECT COUNT(*) FROM members"), before) << c.key;

    const auto id = add(owner, {{c.key, c.at_bound}});
    ASSERT_GT(id, 0) << c.key;
    auto read = call("get_member_by_id", {{"id", id}, {"matchmakerId", admin().matcher_db_id}});
    ASSERT_TRUE(read.ok) << read.wire;
    EXPECT_EQ(stored(id, c.key, read.value), c.at_bound) << c.key;

    // An edit past the bound changes nothing.
    json edit = read.value;
    edit[c.key] = c.past_bound;
    auto updated = call("update_member", {{"id", id}, {"data", edit}, {"sensitiveSnapshot", edit["sensitiveSnapshot"]}});
    EXPECT_EQ(updated.value, refused.value) << c.key;
    auto again = call("get_member_by_id", {{"id", id}, {"matchmakerId", admin().matcher_db_id}});
    EXPECT_EQ(stored(id, c.key, again.value), c.at_bound) << c.key;
  }
}

// A number is stored or refused, never stored as nothing: one past its form input's range, past
// 64 bits, with a fraction or an exponent, or given as text, is refused with the field's word and
// range; the ends of the range are stored.
TEST_F(MemberBounds, ANumberOutsideItsRangeOrNotWholeIsRefusedWithItsRange) {
  login_admin();
  const auto owner = staff().matcher_db_id;
  matchmaker_row(owner, "李红娘", admin().matcher_db_id);
  const std::string height = "身高 (cm)应为 140 到 220 之间的整数";
  const std::string income = "年收入 (万)应为 0 到 9007199254740991 之间的整数";
  struct Case {
    std::string key;
    json value;
    std::string message;
  };
  const Case refused_cases[] = {
      {"height", json::parse("9223372036854775807"), height},
      {"height", json::parse("9223372036854775808"), height},
      {"height", json::parse("1e30"), height},
      {"height", 1.5, height},
      {"height", "170", height},
      {"height", 139, height},
      {"height", 221, height},
      {"weight", 201, "体重 (kg)应为 30 到 200 之间的整数"},
      {"annualIncome", -1, income},
      {"annualIncome", json::parse("9007199254740992"), income},
      {"mateAgeMin", 17, "对方年龄范围（最低）应为 18 到 80 之间的整数"},
      {"mateAgeMax", 80.5, "对方年龄范围（最高）应为 18 到 80 之间的整数"},
      {"mateHeightMax", json::parse("1e30"), "对方身高 (cm)（最高）应为 140 到 220 之间的整数"},
      {"mateIncomeMin", json::parse("18446744073709551615"), "对方最低收入 (万)应为 0 到 9007199254740991 之间的整数"},
  };
  for (const auto& c : refused_cases) {
    auto r = call("add_member", {{"data", {{"matchmakerId", owner}, {"name", "赵女士"}, {c.key, c.value}}}});
    EXPECT_EQ(r.value, json({{"error", "UNKNOWN_ERROR"}, {"message", "错误: " + c.message}})) << c.key << c.value.dump();
  }
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members"), 0);

  const json at_ends = {{"height", 140},       {"weight", 200},     {"annualIncome", 9007199254740991LL},
                        {"mateAgeMin", 18},    {"mateAgeMax", 80},  {"mateHeightMin", 140},
                        {"mateHeightMax", 220}, {"mateWeightMin", 30}, {"mateIncomeMin", 0},
                        {"mateWeightMax", nullptr}};
  const auto id = add(owner, at_ends);
  ASSERT_GT(id, 0);
  auto read = call("get_member_by_id", {{"id", id}, {"matchmakerId", admin().matcher_db_id}});
  ASSERT_TRUE(read.ok) << read.wire;
  for (const auto& [key, value] : at_ends.items()) EXPECT_EQ(read.value[key], value) << key;

  // An edit that makes a number fractional or too large leaves the stored number as it was.
  for (const json& bad : {json(170.5), json::parse("9223372036854775807")}) {
    json edit = read.value;
    edit["height"] = bad;
    auto updated = call("update_member", {{"id", id}, {"data", edit}, {"sensitiveSnapshot", edit["sensitiveSnapshot"]}});
    EXPECT_EQ(updated.value, json({{"error", "UNKNOWN_ERROR"}, {"message", "错误: " + height}})) << bad.dump();
    EXPECT_EQ(integer("SELECT height FROM members WHERE id = ?", id), 140) << bad.dump();
  }

  // A number the record already holds past the range (sent by a peer) does not keep a save of
  // the other fields, and stays.
  exec("UPDATE members SET height = 300 WHERE id = ?", id);
  json edit = call("get_member_by_id", {{"id", id}, {"matchmakerId", admin().matcher_db_id}}).value;
  edit["name"] = "赵女士二";
  auto saved = call("update_member", {{"id", id}, {"data", edit}, {"sensitiveSnapshot", edit["sensitiveSnapshot"]}});
  ASSERT_TRUE(saved.ok) << saved.wire;
  EXPECT_EQ(integer("SELECT height FROM members WHERE id = ?", id), 300);
}

// An import refuses the row whose number is no whole number within range, by its sheet row, and
// stores the others.
TEST_F(MemberBounds, AnImportNamesTheRowWithANumberOutOfRangeAndStoresTheOthers) {
  login_admin();
  const auto owner = staff().matcher_db_id;
  matchmaker_row(owner, "李红娘", admin().matcher_db_id);
  const json rows = json::array({{{"name", "甲"}, {"height", 168}},
                                 {{"name", "乙"}, {"height", json::parse("9223372036854775807")}},
                                 {{"name", "丙"}, {"weight", 52.5}},
                                 {{"name", "丁"}, {"annualIncome", 30}}});
  auto r = call("bulk_add_members", {{"members", rows}, {"matchmakerId", owner}, {"sheetRows", {2, 3, 4, 5}}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value, json::parse(R"({"inserted":2,"duplicates":[],"refused":[
      {"row":3,"message":"身高 (cm)应为 140 到 220 之间的整数"},{"row":4,"message":"体重 (kg)应为 30 到 200 之间的整数"}]})"));
  EXPECT_EQ(integer("SELECT height FROM members WHERE name = '甲'"), 168);
  EXPECT_EQ(integer("SELECT annual_income FROM members WHERE name = '丁'"), 30);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members WHERE name IN ('乙', '丙')"), 0);
}

// A record that already holds a value past its bound (written before the bounds were) can still be
// saved with that value as it is; a new value past the bound is refused as ever.
TEST_F(MemberBounds, AValueStoredPastItsBoundDoesNotKeepTheOtherFieldsFromASave) {
  login_admin();
  const auto owner = staff().matcher_db_id;
  matchmaker_row(owner, "李红娘", admin().matcher_db_id);
  const auto id = add(owner, {{"name", "王女士"}, {"occupation", "教师"}});
  ASSERT_GT(id, 0);
  exec("UPDATE members SET name = ? WHERE id = ?", chars(150), id);
  auto read = call("get_member_by_id", {{"id", id}, {"matchmakerId", admin().matcher_db_id}});
  ASSERT_TRUE(read.ok) << read.wire;
  ASSERT_EQ(read.value["name"], chars(150));

  json edit = read.value;
  edit["occupation"] = "医生";
  auto saved = call("update_member", {{"id", id}, {"data", edit}, {"sensitiveSnapshot", edit["sensitiveSnapshot"]}});
  ASSERT_TRUE(saved.ok) << saved.wire;
  auto again = call("get_member_by_id", {{"id", id}, {"matchmakerId", admin().matcher_db_id}});
  EXPECT_EQ(again.value["occupation"], "医生");
  EXPECT_EQ(again.value["name"], chars(150));

  edit = again.value;
  edit["name"] = chars(151);
  auto refused = call("update_member", {{"id", id}, {"data", edit}, {"sensitiveSnapshot", edit["sensitiveSnapshot"]}});
  EXPECT_EQ(refused.value, json({{"error", "UNKNOWN_ERROR"}, {"message", "错误: 姓名过长（最多 100 个字符）"}}));
  EXPECT_EQ(call("get_member_by_id", {{"id", id}, {"matchmakerId", admin().matcher_db_id}}).value["name"], chars(150));
}

// A sheet of many clients with one name past its bound: that row is named by the sheet's own row
// (rows 1 to 3 hold a title and the header, and the sheet has empty rows, so it is not the record's
// place) and left out, every other row is stored.
TEST_F(MemberBounds, AnImportLeavesOutTheRowPastABoundAndNamesItBySheetRow) {
  login_admin();
  const auto owner = staff().matcher_db_id;
  matchmaker_row(owner, "李红娘", admin().matcher_db_id);
  json rows = json::array();
  json sheet_rows = json::array();
  for (int i = 0; i < 40; ++i) {
    rows.push_back({{"name", fmt::format("客户{}", i)}, {"phone", fmt::format("1390000{:04}", i)}});
    sheet_rows.push_back(i < 20 ? 4 + i : 3191 + i);  // rows 24 to 3210 of the sheet are empty
  }
  rows[20]["name"] = chars(200);  // sheet row 3211
  rows[33]["hobbies"] = list_of(201);
  rows[35] = {{"name", chars(100)}, {"hobbies", list_of(200)}};  // at the bounds: stored
  auto r = call("bulk_add_members", {{"members", rows}, {"matchmakerId", owner}, {"sheetRows", sheet_rows}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value, json::parse(R"({"inserted":38,"duplicates":[],"refused":[
      {"row":3211,"message":"姓名过长（最多 100 个字符）"},{"row":3224,"message":"兴趣爱好条目过多（最多 200 项）"}]})"));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members"), 38);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members WHERE name IN ('客户20', '客户33') OR length(name) > 100"), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members WHERE name = ?", chars(100)), 1);

  // Without the sheet's rows the answer is the count alone, and a refusal names the record's place.
  const json more = json::array({{{"name", "甲"}}, {{"name", "乙"}, {"education", chars(101)}}, {{"name", "丙"}}});
  auto counted = call("bulk_add_members", {{"members", more}, {"matchmakerId", owner}});
  ASSERT_TRUE(counted.ok) << counted.wire;
  EXPECT_EQ(counted.value, 2);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members WHERE name IN ('甲', '丙')"), 2);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members WHERE name = '乙'"), 0);

  // Rows that do not pair with the members refuse the whole call.
  auto unpaired = call("bulk_add_members", {{"members", more}, {"matchmakerId", owner}, {"sheetRows", json::array({2, 3})}});
  EXPECT_FALSE(unpaired.ok);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members WHERE name = '甲'"), 1);
}

}  // namespace
}  // namespace corvalen
