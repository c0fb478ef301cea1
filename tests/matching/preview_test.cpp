// preview_bidirectional_matches through the dispatcher on a real account database: the prefilter's
// row limit and order, the hard filter's two lists, the ranking and its cut at 40, the age bounds
// widened in SQL and exact in the hard filter, the keyword's wildcards, and the refusals.
#include <map>
#include <set>

#include "commands/matching/mod.hpp"
#include "matching_fixture.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Every test goes through call(), so the command's argument reading and its reply text are tested
// along with the matching itself. preview() hands back the raw reply so that refusals can be
// inspected, and ok_preview() is for tests that expect success.
class Preview : public test::MatchingDb {
 protected:
  // A null filter leaves the filterOverrides key out altogether. The explicit null form is a
  // different input, and RefusalsAndFailures covers it by using call() directly.
  test::IpcReply preview(std::int64_t initiator, json filter = nullptr) {
    json args = {{"initiatorId", initiator}};
    if (!filter.is_null()) args["filterOverrides"] = std::move(filter);
    return call("preview_bidirectional_matches", std::move(args));
  }
  // EXPECT_TRUE is used because a fatal ASSERT cannot appear in a function that returns a value.
  // After a failure the test therefore carries on with whatever value the reply held.
  json ok_preview(std::int64_t initiator, json filter = nullptr) {
    auto r = preview(initiator, std::move(filter));
    EXPECT_TRUE(r.ok) << r.wire;
    return r.value;
  }
  // Keeps the order of the list, so comparing the result also checks ranking or query order. It
  // serves both reply lists, since their entries each carry a member object.
  static std::vector<std::int64_t> ids(const json& list) {
    std::vector<std::int64_t> out;
    for (const auto& e : list) out.push_back(e["member"]["id"]);
    return out;
  }
  // Zero padding makes text order equal time order, which sorting on updated_at relies on.
  // stamp(500) gives 00:08:20, and the argument must stay below 86400 to remain a valid time.
  static std::string stamp(int seconds) {
    return fmt::format("2026-01-01 {:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
};

TEST_F(Preview, RanksThePassingRowsAndListsTheRejectedOnesWithTheirReason) {
  const auto initiator = add_member({{"name", "周先生"},
                                     {"gender", "male"},
                                     {"height", 175},
                                     {"birth_date", "1995-01-01"},
                                     {"mate_preferences", R"({"mateIncomeMin":20})"},
                                     {"updated_at", stamp(9)}});
  // This row is older than the next one, so query order alone would put it second. Only the
  // ranking by score, 8.0 against -3.9, can bring it to the front.
  const auto high = add_member({{"name", "高收入"}, {"annual_income", 50}, {"marital_status", "未婚"}, {"updated_at", stamp(1)}});
  const auto low = add_member({{"name", "低收入"}, {"annual_income", 17}, {"marital_status", "未婚"}, {"updated_at", stamp(2)}});
  // Fails in both directions: the request accepts only 未婚, and this member's own minimum of 180 is
  // above the initiator's 175. Both reasons must appear, joined in one text with marital status
  // first.
  const auto both = add_member({{"name", "两头不符"},
                                {"marital_status", "离异"},
                                {"mate_preferences", R"({"mateHeightMin":180})"},
                                {"updated_at", stamp(3)}});
  // This row and the next two must appear in neither list, not even among the rejected. This one
  // seeks women while the initiator is male, the next has a paused status, and the last is not of
  // the requested gender.
  add_member({{"name", "只找女生"}, {"marital_status", "未婚"}, {"mate_preferences", R"({"targetGender":"female"})"}});
  add_member({{"name", "暂停服务"}, {"status", "暂停"}, {"marital_status", "未婚"}});
  add_member({{"name", "男会员"}, {"gender", "male"}, {"marital_status", "未婚"}});

  auto r = preview(initiator, {{"targetGender", "female"}, {"maritalStatus", {"未婚"}}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(ids(r.value["candidates"]), (std::vector<std::int64_t>{high, low}));
  EXPECT_EQ(ids(r.value["hardFiltered"]), (std::vector<std::int64_t>{both}));
  EXPECT_EQ(r.value["hardFiltered"][0]["reason"], "婚史不符：接受未婚，对方离异；身高不符：要求180cm以上，发起方175cm");

  // The reply as the page reads it: members in declared order, 32-bit numbers in their short form.
  const auto page = ordered_json::parse(r.wire);
  EXPECT_EQ(page.begin().key(), "candidates");
  const auto& second = page["candidates"][1];
  // Plain nlohmann json sorts its keys and would put breakdown before member, so this check
  // depends on the ordered parse.
  EXPECT_EQ(second.begin().key(), "member");
  EXPECT_EQ(second["member"].size(), 34u);
  EXPECT_EQ(second["member"]["isMasked"], false);
  EXPECT_EQ(second["member"]["name"], "低收入");
  // Searched in the raw text because the exact digits matter. The 32-bit value nearest -3.9,
  // printed as a double, would read -3.9000000953674316.
  EXPECT_NE(r.wire.find(R"("softScore":-3.9,"breakdown":{"keywordScore":0.0,)"), std::string::npos) << r.wire;
  EXPECT_EQ(second["breakdown"]["incomeDetail"], "对方 17 万，低于发起方期望 20 万（差 3 万，扣 4 分）");
  EXPECT_EQ(page["candidates"][0]["softScore"].dump(), "8.0");
}

// The initiator has the newest stamp of all. If its own row used up one of the 100 places, only 99
// of the added rows would fit and the second half of the test would fail.
TEST_F(Preview, OnlyTheHundredMostRecentlyUpdatedRowsAreConsidered) {
  const auto initiator = add_member({{"updated_at", stamp(500)}});
  std::vector<std::int64_t> added;
  for (int i = 0; i < 120; ++i) added.push_back(add_member({{"updated_at", stamp(i)}}));

  // No filter: every row passes, so only the 40 most recent come back.
  const json open = ok_preview(initiator);
  EXPECT_TRUE(open["hardFiltered"].empty());
  // With no preferences set, the scores tie and the ranking has to leave query order alone. The
  // expected ids run from the row stamped 119 down to the one stamped 80.
  EXPECT_EQ(ids(open["candidates"]), std::vector<std::int64_t>(added.rbegin(), added.rbegin() + 40));

  // A requirement none of them meets: the 100 most recent are all rejected, in query order.
  const json closed = ok_preview(initiator, {{"education", "本科"}});
  EXPECT_TRUE(closed["candidates"].empty());
  // The cut at 40 applies to candidates only; rejected rows are all returned, up to the query's
  // limit.
  ASSERT_EQ(closed["hardFiltered"].size(), 100u);
  EXPECT_EQ(ids(closed["hardFiltered"]), std::vector<std::int64_t>(added.rbegin(), added.rbegin() + 100));
  // Index 99 is the row stamped 20, the oldest one still inside the limit. A candidate with no
  // education recorded fails the requirement instead of being let through.
  EXPECT_EQ(closed["hardFiltered"][99]["reason"], "学历不符：要求本科及以上，对方未填写");
}

TEST_F(Preview, TheFortyBestOfSixtyAndEqualScoresInQueryOrder) {
  // The middle of 100 to 220 is 160 and closeness to the middle scores higher, so among heights
  // 100 to 159 the tallest ranks first.
  const auto initiator = add_member({{"mate_preferences", R"({"mateHeightMin":100,"mateHeightMax":220})"}});
  std::map<std::int64_t, std::int64_t> height_of;
  for (int h = 100; h < 160; ++h) {
    // The shorter, the more recently updated: query order is the reverse of the ranking.
    height_of[add_member({{"height", h}, {"updated_at", stamp(1000 - h)}})] = h;
  }
  const json result = ok_preview(initiator);
  ASSERT_EQ(result["candidates"].size(), 40u);
  std::vector<std::int64_t> heights;
  // at() throws on an id that was not added here, where operator[] would quietly insert a height
  // of 0.
  for (const auto& c : result["candidates"]) heights.push_back(height_of.at(c["member"]["id"]));
  std::vector<std::int64_t> expected;
  for (int h = 159; h >= 120; --h) expected.push_back(h);
  EXPECT_EQ(heights, expected);
  // Equality shows that no other criterion contributed, so the order above comes from height
  // alone.
  EXPECT_EQ(result["candidates"][0]["softScore"], result["candidates"][0]["breakdown"]["heightScore"]);

  // Starts again with three rows that score the same. They are inserted as older, newest, middle,
  // so the expected order matches neither ascending nor descending ids and must come from
  // updated_at.
  exec("DELETE FROM members WHERE id != ?", initiator);
  const auto older = add_member({{"updated_at", stamp(1)}});
  const auto newest = add_member({{"updated_at", stamp(3)}});
  const auto middle = add_member({{"updated_at", stamp(2)}});
  EXPECT_EQ(ids(ok_preview(initiator)["candidates"]), (std::vector<std::int64_t>{newest, middle, older}));
}

TEST_F(Preview, AgeBoundsAreWidenedInSqlAndExactInTheHardFilter) {
  // The year is taken from SQLite, whose 'now' is in UTC. The result is wrapped twice, so both
  // layers are checked before the double dereference.
  auto year = conn.query_int("SELECT CAST(strftime('%Y','now') AS INTEGER)");
  ASSERT_TRUE(year && *year);
  const std::int64_t y = **year;
  const LocalDate today = local_today();
  // On 31 December people born on 12-31 have already had their birthday, so the two rows named as
  // not yet 25 and not yet 31 would be a year older. Their assertions are skipped on that day.
  const bool last_day = today.month == 12 && today.day == 31;
  // A birthday on 01-01 has already passed, so the age equals the year difference. One on 12-31 is
  // still to come except on the last day, so the age is one less: born(31, "12-31") is 30 years
  // old.
  auto born = [&](int years_ago, const char* month_day) { return fmt::format("{}-{}", y - years_ago, month_day); };

  const auto initiator = add_member();
  add_member({{"name", "差23"}, {"birth_date", born(23, "01-01")}});
  const auto diff24 = add_member({{"name", "差24"}, {"birth_date", born(24, "01-01")}});
  const auto age25 = add_member({{"name", "满25"}, {"birth_date", born(25, "01-01")}});
  const auto not_yet25 = add_member({{"name", "未满25"}, {"birth_date", born(25, "12-31")}});
  const auto not_yet31 = add_member({{"name", "未满31"}, {"birth_date", born(31, "12-31")}});
  const auto age31 = add_member({{"name", "满31"}, {"birth_date", born(31, "01-01")}});
  add_member({{"name", "差32"}, {"birth_date", born(32, "12-31")}});
  add_member({{"name", "无生日"}});

  // For ages 25 to 30 the query admits year differences of 24 to 31. The extra year at the top is
  // needed because someone 31 years apart may still be 30; the hard filter then rejects those
  // whose real age is outside.
  const json result = ok_preview(initiator, {{"ageMin", 25}, {"ageMax", 30}});
  std::map<std::int64_t, std::string> reasons;
  for (const auto& h : result["hardFiltered"]) reasons[h["member"]["id"]] = h["reason"];
  std::set<std::int64_t> passed;
  for (const auto& c : result["candidates"]) passed.insert(c["member"]["id"].get<std::int64_t>());

  // The five are the rows 24 and 31 years apart plus the two at 25 and the second one at 31.
  // Counting comes before the reasons[...] lookups below, because operator[] adds an empty entry
  // for a missing id.
  EXPECT_EQ(reasons.size() + passed.size(), 5u) << "23 and 32 years apart and no birth date stay out of the query";
  EXPECT_EQ(reasons[diff24], "年龄不符：要求25岁以上，对方24岁");
  EXPECT_EQ(reasons[age31], "年龄不符：要求30岁以下，对方31岁");
  EXPECT_TRUE(passed.contains(age25));
  if (!last_day) {
    EXPECT_EQ(reasons[not_yet25], "年龄不符：要求25岁以上，对方24岁");
    EXPECT_TRUE(passed.contains(not_yet31));
  }
}

// In SQL LIKE an underscore matches any single character, so an unescaped a_b would also find
// xaxby and the profile containing axb. The initiator's own name contains the keyword too, yet it
// must not be returned.
TEST_F(Preview, KeywordWildcardsMatchOnlyThemselves) {
  const auto initiator = add_member({{"name", "a_b发起"}});
  const auto by_name = add_member({{"name", "xa_by"}});
  add_member({{"name", "xaxby"}});
  const auto by_profile = add_member({{"name", "其他"}, {"extra_profile", R"({"selfIntro":"a_b爱好者"})"}});
  add_member({{"name", "百分"}, {"extra_profile", R"({"selfIntro":"axb"})"}});

  std::vector<std::int64_t> found = ids(ok_preview(initiator, {{"keyword", "a_b"}})["candidates"]);
  // Sorted by id because this test is about which rows match, not how they are ranked.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::int64_t>{by_name, by_profile}));
  EXPECT_EQ(ok_preview(initiator, {{"keyword", ""}})["candidates"].size(), 4u) << "an empty keyword filters nothing";
}

TEST_F(Preview, RefusalsAndFailures) {
  const auto initiator = add_member();
  // A fractional bound is refused as a type error and is not rounded to a whole age.
  auto fractional = preview(initiator, {{"ageMin", 25.5}});
  EXPECT_FALSE(fractional.ok);
  EXPECT_EQ(fractional.value, "invalid args `filterOverrides` for command `preview_bidirectional_matches`: "
                              "invalid type: floating point `25.5`, expected i64");
  auto text = preview(initiator, "filter");
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(text.value, "invalid args `filterOverrides` for command `preview_bidirectional_matches`: "
                        "invalid type: string \"filter\", expected struct MatchFilters");
  // An explicit null is accepted just like a missing filter.
  EXPECT_TRUE(call("preview_bidirectional_matches", {{"initiatorId", initiator}, {"filterOverrides", nullptr}}).ok);

  auto unknown = preview(999);
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "找不到发起方客户(id=999): no rows returned by a query that expected to return at least one row");

  // A fresh TestApp has no account database open, so the same valid arguments are refused with the
  // configuration error.
  test::TestApp logged_out;
  auto closed = invoke(logged_out, "preview_bidirectional_matches", {{"initiatorId", initiator}});
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.value, "配置错误: 数据库未初始化，请先登录");
}

}  // namespace
}  // namespace corvalen
