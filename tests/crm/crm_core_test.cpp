/*
 * Checks the pieces that carry a member between the database, the stored profiles and the JSON
 * shown to the user. Row readers turn a statement's current row into a struct by column name; the
 * detail builder then merges two profile objects into the member's own keys, and the profile
 * builders pick those objects out of user input. Lenient field readers, record dates and the
 * lookup of a matchmaker's parent are covered as well. Tests that need rows use the migrated
 * database of the fixture, while the others work on values alone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/crm/crm_core.hpp"
#include "commands/crm/crm_write.hpp"
#include "commands/crm/filters.hpp"
#include "crm_db_fixture.hpp"
#include "models/json_reader.hpp"
#include "utils/time.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

class MemberRows : public test::MigratedDb {
 protected:
  // Prepares the statement, binds the id to its single placeholder and converts the row while the
  // statement still stands on it. Failures to prepare or step are reported here, so the returned
  // error is about the conversion alone.
  std::expected<models::Member, std::string> read_member(std::string_view sql, std::int64_t id) {
    auto st = conn_.prepare(sql);
    EXPECT_TRUE(st.has_value()) << st.error();
    st->bind(1, id);
    auto row = st->step();
    EXPECT_TRUE(row.has_value() && *row);
    return models::member_from_row(*st);
  }
};

TEST_F(MemberRows, SelectStatementsMapByColumnName) {
  // The first row of a fresh table gets id 1. Gender, weight, has_car and cert_car are left out on
  // purpose, to show what the schema's defaults and NULLs read as.
  exec("INSERT INTO members (name, matchmaker_id, client_uid, height, has_house, cert_face, extra_profile, "
       "sensitive_revision, status) VALUES ('王某某', NULL, 'uid-1', 175, 1, 5, '{\"phone\":\"x\"}', 4, '服务中')");
  const std::string by_id = std::string(models::MEMBER_SELECT_SQL) + " AND id = ?";
  // The constant already ends inside a WHERE clause, so a condition can be appended. SELECT *
  // takes the table's own column order, so equal results from both statements show that the
  // position of a column does not matter.
  for (std::string_view sql : {std::string_view(by_id), std::string_view("SELECT * FROM members WHERE id = ?")}) {
    auto m = read_member(sql, 1);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->id, 1);
    EXPECT_FALSE(m->matchmaker_id.has_value());
    EXPECT_EQ(m->client_uid, "uid-1");
    EXPECT_EQ(m->gender, "male");
    EXPECT_EQ(m->height, 175);
    EXPECT_FALSE(m->weight.has_value());
    EXPECT_EQ(m->has_house, true);
    EXPECT_EQ(m->has_car, std::nullopt);  // not given: the answer is still open
    // The stored 5 reads as true: a flag does not have to be exactly 1.
    EXPECT_TRUE(m->cert_face);
    EXPECT_FALSE(m->cert_car);
    EXPECT_EQ(m->extra_profile, R"({"phone":"x"})");
    EXPECT_EQ(m->mate_preferences, "{}");
    EXPECT_EQ(m->sensitive_revision, 4);
    EXPECT_EQ(m->status, "服务中");
    // Nineteen characters is the length of "2025-01-01 00:00:00".
    EXPECT_EQ(m->created_at.size(), 19u);
    EXPECT_FALSE(m->is_masked);
  }

  // Without the revision column the revision is 0; without status the read fails.
  std::string no_revision(models::MEMBER_SELECT_SQL);
  // The 20 characters are the column name, its comma and the space, so the remaining list is still
  // valid SQL.
  no_revision.replace(no_revision.find("sensitive_revision, "), 20, "");
  auto m = read_member(no_revision + " AND id = ?", 1);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->sensitive_revision, 0);
  std::string no_status(models::MEMBER_SELECT_SQL);
  // Searching with created_at behind it keeps the match away from another column whose name ends
  // in status, such as marital_status. Eight characters, "status, ", are then removed.
  no_status.replace(no_status.find("status, created_at"), 8, "");
  auto bad = read_member(no_status + " AND id = ?", 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "no column found for name: status");

  // A value of the wrong storage class or a NULL for a required field is a decoding error.
  auto wrong = read_member(
      "SELECT id, matchmaker_id, client_uid, name, gender, birth_date, 'tall' AS height FROM members WHERE id = ?", 1);
  // The statement also lacks the columns after height, yet the error names height: reading goes
  // column by column and stops at the first failure. The NULL name below relies on the same order.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "error occurred while decoding column height: mismatched types; expected INTEGER, found TEXT");
  auto null_name = read_member("SELECT id, matchmaker_id, client_uid, NULL AS name FROM members WHERE id = ?", 1);
  ASSERT_FALSE(null_name.has_value());
  // Just the prefix is compared, because rfind with position 0 matches at the start or not at all.
  EXPECT_EQ(null_name.error().rfind("error occurred while decoding column name: ", 0), 0u);
}

TEST_F(MemberRows, ListItemsReadTheListStatement) {
  exec("INSERT INTO members (name, gender) VALUES ('a', 'female')");
  auto st = conn_.prepare(std::string(models::MEMBER_LIST_SQL) + " AND id = ?");
  ASSERT_TRUE(st.has_value()) << st.error();
  st->bind(1, std::int64_t{1});
  ASSERT_TRUE(*st->step());
  auto item = models::member_list_item_from_row(*st);
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_EQ(item->name, "a");
  EXPECT_EQ(item->gender, "female");
  EXPECT_TRUE(item->folder_ids.empty());
  EXPECT_FALSE(item->is_masked);
  // Pins the number of keys in a list item, so adding or dropping a field has to be reflected
  // here.
  EXPECT_EQ(models::member_list_item_to_json(*item).size(), 32u);
}

// Precedence runs from the member's own keys to the extended profile and then to the mate
// preferences; a later source fills only keys that are still absent.
TEST(MemberDetail, ProfilesMergeWithoutOverridingMemberKeys) {
  models::Member m;
  m.id = 9;
  m.name = "王某某";
  m.gender = "male";
  m.status = "服务中";
  m.created_at = "2025-01-01 00:00:00";
  m.sensitive_revision = 2;
  // The profile tries to replace name, status, matchmakerId and _source. The member has no
  // matchmaker, but its null still counts as a present key, so the 5 is not taken. For mateAgeMin
  // the profile's 1 is there before the 25 of the preferences.
  auto d = member_detail_json(m, json::parse(R"({"name":"x","status":"y","phone":"138","matchmakerId":5,
      "_source":"z","mateAgeMin":1})"), json::parse(R"({"mateAgeMin":25,"mateCity":"上海"})"));
  EXPECT_EQ(d["name"], "王某某");
  EXPECT_EQ(d["status"], "服务中");
  EXPECT_EQ(d["phone"], "138");
  EXPECT_EQ(d["mateAgeMin"], 1) << "the extended profile's value stays";
  EXPECT_EQ(d["mateCity"], "上海");
  EXPECT_TRUE(d["matchmakerId"].is_null());
  EXPECT_EQ(d["_source"], "detail");
  EXPECT_TRUE(d["hasHouse"].is_null());
  EXPECT_EQ(d["certFace"], false);
  EXPECT_EQ(d["createdAt"], "2025-01-01 00:00:00") << "the detail page's 建档时间";
  for (const char* absent : {"updatedAt", "extraProfile", "matePreferences", "sensitiveRevision", "isMasked"}) {
    EXPECT_FALSE(d.contains(absent)) << absent;
  }
  // The last three are phone, mateAgeMin and mateCity from the profiles; the other 30 are what a
  // detail has without any profile, as checked below.
  EXPECT_EQ(d.size(), 28u + 2u + 3u);

  m.matchmaker_id = 7;
  // Preferences that are null, a text or an array add nothing and cause no failure.
  for (json prefs : {json(nullptr), json("text"), json::array({1})}) {
    auto plain = member_detail_json(m, json::object(), prefs);
    EXPECT_EQ(plain.size(), 30u);
    EXPECT_EQ(plain["matchmakerId"], 7);
  }
  // Keys are written in byte order, where the underscore comes before the lowercase letters.
  EXPECT_EQ(member_detail_json(m, json::object(), json::object()).dump().rfind(R"({"_source":"detail",)", 0), 0u);
}

TEST(MergeMissingKeys, OnlyAbsentKeysMove) {
  json target = {{"a", 1}};
  merge_missing_keys(target, json{{"a", 2}, {"b", 3}});
  EXPECT_EQ(target, (json{{"a", 1}, {"b", 3}}));
  json arr = json::array();
  // A target that is not an object stays as it is and does not become one; likewise a source that
  // is not an object gives nothing.
  merge_missing_keys(arr, json{{"a", 1}});
  EXPECT_EQ(arr, json::array());
  merge_missing_keys(target, json("x"));
  EXPECT_EQ(target.size(), 2u);
}

TEST(ProfileBuilders, CopyTheirKeysOnly) {
  auto empty_extra = build_extra_profile(json::object());
  // Each known key is present even for empty input, with null for what was not given, so the count
  // is the length of the builder's key list.
  EXPECT_EQ(empty_extra.size(), 36u);
  for (const auto& [k, v] : empty_extra.items()) EXPECT_TRUE(v.is_null()) << k;
  EXPECT_TRUE(empty_extra.contains("qq"));
  auto empty_prefs = build_mate_preferences(json("not an object"));
  EXPECT_EQ(empty_prefs.size(), 19u);
  for (const auto& [k, v] : empty_prefs.items()) EXPECT_TRUE(v.is_null()) << k;

  // Values are copied with their type: the numeric phone stays a number and mateAgeMin stays a
  // text. The keys description and mateIncomeMax are input that the builders' lists do not name.
  json input = json::parse(R"({"appearance":"","hasChildren":"是","phone":12345,"description":"d",
      "mateAgeMin":"25","mateMaritalStatus":["未婚","离异"],"mateIncomeMax":9})");
  auto extra = build_extra_profile(input);
  EXPECT_EQ(extra["appearance"], "");
  EXPECT_EQ(extra["hasChildren"], "是");
  EXPECT_EQ(extra["phone"], 12345);
  EXPECT_FALSE(extra.contains("description"));
  EXPECT_FALSE(extra.contains("mateAgeMin"));
  auto prefs = build_mate_preferences(input);
  EXPECT_EQ(prefs["mateAgeMin"], "25");
  EXPECT_EQ(prefs["mateMaritalStatus"], json::parse(R"(["未婚","离异"])"));
  EXPECT_FALSE(prefs.contains("mateIncomeMax"));
  EXPECT_EQ(prefs.dump().rfind(R"({"coreRequirements":null,"mateAgeMax":null,)", 0), 0u) << "keys in byte order";
}

TEST(WriteReaders, LenientFieldReaders) {
  using namespace models::json_reader;
  // The value of "big" is 2^63, one more than a signed 64-bit integer holds; it must read as
  // absent and not wrap to a negative number. Likewise 170.5 is not cut to 170 and "170" is not
  // parsed.
  json v = json::parse(R"({"a":"","b":5,"c":"  ","h":170,"f":170.5,"s":"170","big":9223372036854775808,"n":null})");
  // The two text readers differ only on the empty text.
  EXPECT_FALSE(json_nonempty_str_field(v, "a"));
  EXPECT_EQ(json_str_field_with_empty(v, "a"), "");
  for (auto read : {json_nonempty_str_field, json_str_field_with_empty}) {
    EXPECT_FALSE(read(v, "b"));
    // Two spaces count as text: neither reader trims.
    EXPECT_EQ(read(v, "c"), "  ");
    EXPECT_FALSE(read(v, "missing"));
    EXPECT_FALSE(read(v, "n"));
    EXPECT_FALSE(read(json::array(), "a"));
  }
  EXPECT_EQ(json_i64_field(v, "h"), 170);
  for (const char* k : {"f", "s", "big", "n", "missing"}) EXPECT_FALSE(json_i64_field(v, k)) << k;
}

TEST(WriteReaders, RecordDates) {
  using namespace std::chrono;
  const year_month_day march1{year(2025), month(3), day(1)};
  // Blanks around the date are dropped, including the ideographic space U+3000, and a time after
  // the day is ignored.
  for (const char* t : {"2025-03-01", "  2025-03-01\t", "2025-03-01 08:30:00", "2025-03-01T08:30:00Z",
                        "\u30002025-03-01"}) {
    EXPECT_EQ(timefmt::parse_record_date(t), march1) << t;
  }
  // "2025-02-30" has the right shape but is no calendar day, and "2025-03-0" is one digit short.
  for (const char* t : {"2025年3月1日", "abc", "", "2025-02-30", "2025-03-0"}) {
    EXPECT_FALSE(timefmt::parse_record_date(t).has_value()) << t;
  }
}

class ParentLookups : public test::MigratedDb {};

TEST_F(ParentLookups, ParentNoParentAndMissingRow) {
  exec("INSERT INTO matchmakers (id, name, role) VALUES (1, '管理员_1', '管理员')");
  exec("INSERT INTO matchmakers (id, name, parent_matchmaker_id) VALUES (2, '红娘_2', 1)");
  // The lookup is called once with a connection and twice with the pool, so both ways in are
  // covered. A matchmaker without a parent and an unknown id are both successful answers told
  // apart by kind; neither is reported as an error.
  auto parent = fetch_parent_matchmaker_id(conn_, 2);
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(*parent, (ParentLookup{ParentLookup::Kind::Parent, 1}));
  auto none = fetch_parent_matchmaker_id(pool_, 1);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->kind, ParentLookup::Kind::NoParent);
  auto missing = fetch_parent_matchmaker_id(pool_, 99);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->kind, ParentLookup::Kind::NoSuchMatchmaker);

}

}  // namespace
}  // namespace corvalen
