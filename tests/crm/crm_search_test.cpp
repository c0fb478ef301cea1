/*
 * Follows a member search from the filter's JSON to the rows it finds. The strict reader turns
 * JSON into a MemberFilter, and build_member_filter_sql appends one condition for each field in
 * use to a statement ending in WHERE 1=1, adding the bound values in the same order. The first
 * tests compare the SQL text and bindings exactly. The database tests then run the built statement
 * on migrated tables, to show that escaping, ages and work order conditions select the right
 * members.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/crm/crm_search.hpp"
#include "crm_db_fixture.hpp"
#include "support/birth_dates.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

// The pattern is meant for a LIKE with ESCAPE '\': percent, underscore and backslash each get a
// backslash in front, so "50%_x" becomes %50\%\_x%. Empty text gives a single percent sign, and a
// blank is kept as text to search for.
TEST(LikePattern, EscapesWildcardsAndBackslash) {
  struct Case {
    const char* text;
    const char* pattern;
  };
  const Case cases[] = {
      {"", "%"}, {"abc", "%abc%"}, {"50%_x", "%50\\%\\_x%"}, {"a\\b", "%a\\\\b%"}, {" ", "% %"},
  };
  for (const auto& c : cases) EXPECT_EQ(like_pattern(c.text), c.pattern) << c.text;
}

TEST(SqlPlaceholders, OneMarkPerId) {
  const std::int64_t ids[] = {4, 5, 6};
  // The ids themselves never enter the SQL text; they have to be bound separately, one per mark.
  EXPECT_EQ(sql_placeholders(ids), (std::vector<std::string>{"?", "?", "?"}));
  EXPECT_TRUE(sql_placeholders({}).empty());
}

// Bad JSON text would throw in parse before the reader sees it, so the inputs below are valid JSON
// of the wrong type.
std::expected<MemberFilter, std::string> read(const char* text) { return member_filter_from_json(json::parse(text)); }

TEST(MemberFilterReader, StrictTypesAndIgnoredKeys) {
  // The unknown key city and the wrongly capitalised Gender are ignored, and null counts as not
  // given. A false hasHouse is kept as a value, which differs from an unset one.
  auto f = read(R"({"keyword":"王","ageMin":25,"hasHouse":false,"city":"x","Gender":"male","status":null})");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->keyword, "王");
  EXPECT_EQ(f->age_min, 25);
  EXPECT_EQ(f->has_house, false);
  EXPECT_FALSE(f->gender.has_value());
  EXPECT_FALSE(f->status.has_value());
  EXPECT_EQ(*read("{}"), MemberFilter{});

  struct Case {
    const char* input;
    const char* error;
  };
  // Nothing is converted: 25.0 is refused although it is whole, and 1 is not taken for true. The
  // integer 2^63 has the right type but does not fit, so it is an invalid value and not an invalid
  // type.
  const Case errors[] = {
      {R"({"ageMin":25.0})", "invalid type: floating point `25.0`, expected i64"},
      {R"({"heightMin":"170"})", "invalid type: string \"170\", expected i64"},
      {R"({"incomeMax":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"hasCar":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"keyword":5})", "invalid type: integer `5`, expected a string"},
      {"5", "invalid type: integer `5`, expected struct MemberFilter"},
      {R"("x")", "invalid type: string \"x\", expected struct MemberFilter"},
      {"true", "invalid type: boolean `true`, expected struct MemberFilter"},
  };
  for (const auto& c : errors) {
    auto r = read(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error);
  }
}

// WHERE 1=1 lets each condition start with " AND", whichever of them comes first.
db::SqlBuilder built(const MemberFilter& f) {
  db::SqlBuilder b("SELECT id FROM members WHERE 1=1");
  build_member_filter_sql(b, f);
  return b;
}

// Names the element type for a braced list, so that it can be compared with the builder's vector
// inside the macros.
std::vector<db::SqlValue> values(std::initializer_list<db::SqlValue> v) { return v; }

TEST(MemberFilterSql, ConditionsAndBindingsInFieldOrder) {
  EXPECT_EQ(built({}).sql(), "SELECT id FROM members WHERE 1=1");

  // Empty texts and false work order flags add no condition. False here does not mean "members
  // without work orders"; it means the flag does not filter.
  MemberFilter empty_texts;
  empty_texts.keyword = "";
  empty_texts.status = "";
  empty_texts.has_active_work_order = false;
  empty_texts.has_work_order = false;
  empty_texts.has_matched_work_order = false;
  EXPECT_EQ(built(empty_texts).sql(), "SELECT id FROM members WHERE 1=1");
  EXPECT_TRUE(built(empty_texts).values().empty());

  // In contrast to the work order flags, false is a real condition here and is bound as the
  // integer 0.
  MemberFilter house;
  house.has_house = false;
  EXPECT_EQ(built(house).sql(), "SELECT id FROM members WHERE 1=1 AND has_house = ?");
  EXPECT_EQ(built(house).values(), values({std::int64_t{0}}));

  MemberFilter kw;
  kw.keyword = "50%_x";
  auto kb = built(kw);
  // The keyword is compared in five places, so its pattern is bound five times.
  EXPECT_EQ(kb.values(), std::vector<db::SqlValue>(5, std::string("%50\\%\\_x%")));
  // Position 32 is the length of the starting statement, so the keyword group is the first thing
  // appended. Its parenthesis keeps the ORs apart from the conditions that follow.
  EXPECT_EQ(kb.sql().find(" AND (name LIKE ? ESCAPE '\\' OR native_place LIKE ? ESCAPE '\\'"), 32u);

  // Sets every kind of condition at once, mostly with different values, so that two bindings in
  // the wrong order would show.
  MemberFilter all;
  all.keyword = "k";
  all.gender = "female";
  all.age_min = 20;
  all.age_max = 30;
  all.height_min = 160;
  all.height_max = 180;
  all.education = "本科";
  all.current_residence = "上海";
  all.status = "服务中";
  all.marital_status = "未婚";
  all.income_min = 10;
  all.income_max = 50;
  all.has_house = true;
  all.has_car = false;
  all.folder_id = "f1";
  all.matchmaker_id = 7;
  all.last_active_before = "2026-01-01 00:00:00";
  all.last_active_after = "2025-01-01 00:00:00";
  all.created_after = "2024-01-01 00:00:00";
  all.has_active_work_order = true;
  all.has_work_order = true;
  all.has_matched_work_order = true;
  auto ab = built(all);
  // SQLite has no such built-in function, so the statement can run only on a connection where it
  // has been registered.
  const std::string age = "age_in_full_years(birth_date)";
  const std::string expected_tail =
      " AND gender = ? AND " + age + " >= ? AND " + age +
      " <= ? AND height >= ? AND height <= ? AND highest_education = ? AND current_residence LIKE ? ESCAPE '\\'"
      " AND status = ? AND marital_status = ? AND annual_income >= ? AND annual_income <= ? AND has_house = ?"
      " AND has_car = ? AND id IN (SELECT member_id FROM member_folders WHERE folder_id = ?) AND matchmaker_id = ?"
      " AND last_active_at < ? AND last_active_at > ? AND created_at > ?"
      " AND client_uid IN (SELECT initiator_client_uid FROM match_work_orders WHERE status NOT IN (?, ?)"
      " UNION SELECT target_client_uid FROM match_work_orders WHERE status NOT IN (?, ?))"
      " AND (client_uid IN (SELECT initiator_client_uid FROM match_work_orders)"
      " OR client_uid IN (SELECT target_client_uid FROM match_work_orders))"
      " AND (client_uid IN (SELECT initiator_client_uid FROM match_work_orders WHERE status = ?)"
      " OR client_uid IN (SELECT target_client_uid FROM match_work_orders WHERE status = ?))";
  // The tail starts after the keyword group, whose beginning was checked above.
  ASSERT_TRUE(ab.sql().ends_with(expected_tail)) << ab.sql();
  // Five keyword patterns come first, then the fields in order. The active condition binds its two
  // closing statuses once for each side of the UNION, has_work_order binds nothing, and the
  // matched condition binds its status twice: 5 + 18 + 6 = 29 values.
  std::vector<db::SqlValue> expected(5, std::string("%k%"));
  for (db::SqlValue v : values({std::string("female"), std::int64_t{20}, std::int64_t{30}, std::int64_t{160},
                                std::int64_t{180}, std::string("本科"), std::string("%上海%"), std::string("服务中"),
                                std::string("未婚"), std::int64_t{10}, std::int64_t{50}, std::int64_t{1},
                                std::int64_t{0}, std::string("f1"), std::int64_t{7},
                                std::string("2026-01-01 00:00:00"), std::string("2025-01-01 00:00:00"),
                                std::string("2024-01-01 00:00:00"), std::string("成功脱单"), std::string("已终止"),
                                std::string("成功脱单"), std::string("已终止"), std::string("成功脱单"),
                                std::string("成功脱单")})) {
    expected.push_back(v);
  }
  EXPECT_EQ(ab.values(), expected);
  // SQLite numbers plain question marks from left to right, so one mark too many or too few would
  // shift the values after it.
  std::size_t marks = 0;
  for (char c : ab.sql()) marks += c == '?';
  EXPECT_EQ(marks, ab.values().size());

  // The age is set first but bound second: the builder's own order decides, not the order of
  // assignment.
  MemberFilter two;
  two.age_min = 25;
  two.gender = "male";
  EXPECT_EQ(built(two).values(), values({std::string("male"), std::int64_t{25}}));
}

class MemberFilterOnDatabase : public test::MigratedDb {
 protected:
  // Both extra texts go straight into the SQL, so each has to begin with its own comma, as in ",
  // gender" and ", 'male'". Just the name is bound.
  void add(const char* name, const char* extra_sql_columns = "", const char* extra_values = "") {
    exec(fmt::format("INSERT INTO members (name{}) VALUES (?{})", extra_sql_columns, extra_values), std::string(name));
  }

  // Runs a filter for real and returns the names by id, which is the order of insertion, so the
  // expected lists can be compared in order.
  std::vector<std::string> names(const MemberFilter& f) {
    db::SqlBuilder b("SELECT name FROM members WHERE 1=1");
    build_member_filter_sql(b, f);
    b.push(" ORDER BY id");
    auto st = b.prepare(conn_);
    EXPECT_TRUE(st.has_value()) << st.error();
    std::vector<std::string> out;
    if (!st) return out;
    while (true) {
      auto r = st->step();
      EXPECT_TRUE(r.has_value()) << r.error();
      // Leaves the loop on an error as well as at the end; a step that keeps failing would
      // otherwise never finish.
      if (!r || !*r) break;
      out.push_back(st->get_text(0));
    }
    return out;
  }
};

TEST_F(MemberFilterOnDatabase, KeywordMatchesPlainSubstringsAndSurvivesBrokenPreferences) {
  // Each special name has a near miss. With the wildcards unescaped, "50%_x" would also find
  // "501ax", and with a single backslash read as an escape, "a\b" would find "ab".
  add("50%_x");
  add("501ax");
  add("a\\b");
  add("ab");
  // Its name does not contain the keyword, so it can be found just through the description inside
  // the preferences.
  exec("INSERT INTO members (name, mate_preferences) VALUES ('desc', '{\"description\":\"喜欢50%_x的人\"}')");
  // SQLite's JSON functions raise an error on malformed text, so one such row could make the whole
  // search fail. It must still be found by name and be counted when there is no filter.
  exec("INSERT INTO members (name, mate_preferences) VALUES ('broken', '{not json')");

  MemberFilter f;
  f.keyword = "50%_x";
  EXPECT_EQ(names(f), (std::vector<std::string>{"50%_x", "desc"}));
  f.keyword = "a\\b";
  EXPECT_EQ(names(f), (std::vector<std::string>{"a\\b"}));
  f.keyword = "broken";
  EXPECT_EQ(names(f), (std::vector<std::string>{"broken"}));
  f.keyword = "喜欢";
  EXPECT_EQ(names(f), (std::vector<std::string>{"desc"}));
  EXPECT_EQ(names({}).size(), 6u);
}

// The age in full years today, as the client list shows it: one year less while the birthday is
// still to come.
TEST_F(MemberFilterOnDatabase, AgeIsInFullYearsToday) {
  // Birth dates are computed from the current day, so the expectations hold whenever the test
  // runs. The second member turns 30 tomorrow and is still 29.
  exec("INSERT INTO members (name, birth_date) VALUES ('today', ?), ('tomorrow', ?)", test::birth_date(30),
       test::birth_date(30, 1));
  add("nobirth");
  MemberFilter f;
  f.age_min = 30;
  f.age_max = 30;
  EXPECT_EQ(names(f), (std::vector<std::string>{"today"}));
  f.age_min = 29;
  f.age_max = 29;
  EXPECT_EQ(names(f), (std::vector<std::string>{"tomorrow"}));
  // With the upper bound gone both members match, but the one without a birth date still does not:
  // an unknown age meets no bound.
  f.age_max.reset();
  EXPECT_EQ(names(f), (std::vector<std::string>{"today", "tomorrow"}));
}

TEST_F(MemberFilterOnDatabase, WorkOrderFlagsFolderAndFlags) {
  // The names tell the part each member plays: u4 appears in the orders just as a target, u5 in
  // none, and the last member has no client_uid with which to match an order.
  exec("INSERT INTO members (name, client_uid, has_house) VALUES ('open', 'u1', 1), ('done', 'u2', 0),"
       " ('ended', 'u3', 0), ('target', 'u4', 1), ('none', 'u5', 0), ('nouid', NULL, 0)");
  // Two orders have no target. An IN over a list with a NULL yields NULL instead of false for a
  // member who is not in it, and WHERE drops both alike, so u5 is still left out.
  exec("INSERT INTO match_work_orders (batch_id, initiator_client_uid, target_client_uid, status) VALUES"
       " ('b', 'u1', 'u4', '撮合跟进中'), ('b', 'u2', NULL, '成功脱单'), ('b', 'u3', NULL, '已终止')");
  exec("INSERT INTO folders (id, name) VALUES ('fA', 'A')");
  exec("INSERT INTO member_folders (member_id, folder_id) SELECT id, 'fA' FROM members WHERE name IN ('done', "
       "'none')");

  MemberFilter active;
  active.has_active_work_order = true;
  // The target counts as taking part as much as the initiator, while the matched and the ended
  // order are no longer active.
  EXPECT_EQ(names(active), (std::vector<std::string>{"open", "target"}));
  MemberFilter any;
  any.has_work_order = true;
  // An order in whatever state is enough here, including the ended one.
  EXPECT_EQ(names(any), (std::vector<std::string>{"open", "done", "ended", "target"}));
  MemberFilter matched;
  matched.has_matched_work_order = true;
  EXPECT_EQ(names(matched), (std::vector<std::string>{"done"}));
  MemberFilter folder;
  folder.folder_id = "fA";
  EXPECT_EQ(names(folder), (std::vector<std::string>{"done", "none"}));
  MemberFilter house;
  house.has_house = false;
  EXPECT_EQ(names(house), (std::vector<std::string>{"done", "ended", "none", "nouid"}));
  // Conditions set together are joined with AND: both members of the open order also have a house.
  house.has_house = true;
  house.has_active_work_order = true;
  EXPECT_EQ(names(house), (std::vector<std::string>{"open", "target"}));
}

}  // namespace
}  // namespace corvalen
