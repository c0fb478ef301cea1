// The AI match history through the dispatcher: what save_match_history stores, the list with its
// paging and name search, the detail with its failures, and the masking of the detail for a staff
// viewer, an administrator and a viewer without a verified role.
#include "clients/clients_fixture.hpp"
#include "domain/identity.hpp"
#include "matching_fixture.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Drives the match history commands against a real account database and compares whole replies,
// wire text and stored column text. In History, save() returns the id that stored() and detail()
// then read back, while raw_row() skips the command so that a test can plant malformed candidates,
// a missing initiator or a chosen creation time. list() sends a paging request with defaults
// filled in, and ids() reduces its reply to row ids in reply order. HistoryMasking repeats the
// save and detail round trip under a logged-in account, because what the detail reveals depends on
// the verified identity of the viewer and not on the stored row.
class History : public test::MatchingDb {
 protected:
  // Identity is cached outside the fixture, so one left by another test in the same process would
  // change what the detail masks here.
  void SetUp() override { clear_identity_cache(); }

  // A refused save is recorded as a failure but does not stop the test: the helper has to return a
  // value, so it gives 0 and the checks that follow run against that id.
  std::int64_t save(std::int64_t matchmaker, std::int64_t initiator, json candidates) {
    auto r = call("save_match_history",
                  {{"matchmakerId", matchmaker}, {"initiatorId", initiator}, {"topCandidates", std::move(candidates)}});
    EXPECT_TRUE(r.ok) << r.wire;
    return r.ok ? r.value.get<std::int64_t>() : 0;
  }
  // Returns the column as raw text, so that key order and number formatting such as 87.0 can be
  // compared, which parsed JSON would hide.
  std::string stored(std::int64_t history) {
    return conn.query_text("SELECT top_candidates FROM ai_match_history WHERE id = ?", history).value().value_or("");
  }
  // The matchmaker id is deliberately not the 7 that rows are saved under. The detail still
  // succeeds, so the history id alone selects the row.
  test::IpcReply detail(std::int64_t history) {
    return call("get_history_detail", {{"historyId", history}, {"matchmakerId", 424242}});
  }
  json list(json args = json::object()) {
    // value() throws on a null json, so a null argument has to become an object before the
    // defaults are read.
    if (args.is_null()) args = json::object();
    args["matchmakerId"] = args.value("matchmakerId", 7);
    args["page"] = args.value("page", 1);
    args["pageSize"] = args.value("pageSize", 20);
    auto r = call("get_match_history", args);
    EXPECT_TRUE(r.ok) << r.wire;
    return r.value;
  }
  // Keeps the order of the reply, so comparing the result with a vector checks the sorting as well
  // as the membership.
  static std::vector<std::int64_t> ids(const json& page) {
    std::vector<std::int64_t> out;
    for (const auto& item : page["data"]) out.push_back(item["id"]);
    return out;
  }
  // A history row written as the background AI match writes it, with a given time.
  std::int64_t raw_row(std::int64_t matchmaker, std::int64_t initiator, const std::string& candidates,
                       const std::string& created_at = "2026-01-01 00:00:00") {
    exec("INSERT INTO ai_match_history (matchmaker_id, initiator_id, top_candidates, created_at) VALUES (?, ?, ?, ?)",
         matchmaker, initiator, candidates, created_at);
    // The row id belongs to this connection's latest insert, so it must be read before conn
    // inserts anything else.
    return conn.last_insert_rowid();
  }
};

TEST_F(History, SavedListsReadBackInTheirOrderWithTheirScores) {
  const auto initiator = add_member({{"name", "周一"}});
  // The member is marked as deleted but its row still exists, so the detail is expected to show
  // it, unlike an id that has no row at all.
  const auto a = add_member({{"name", "林二"}, {"status", "已删除"}});
  const auto b = add_member({{"name", "陈三"}});

  // Mixes the accepted forms: an object with an extra key, an object with a fractional score, and
  // a bare [id, score] pair. The stored text drops the name, writes each score as a floating point
  // number, and keeps the given order and the repeated member.
  const auto h = save(7, initiator, {{{"id", a}, {"score", 87}, {"name", "不存"}}, {{"id", b}, {"score", 91.5}}, {a, 60}});
  EXPECT_EQ(stored(h), fmt::format(R"([{{"id":{},"score":87.0}},{{"id":{},"score":91.5}},{{"id":{},"score":60.0}}])", a, b, a));

  auto r = detail(h);
  ASSERT_TRUE(r.ok) << r.wire;
  // ordered_json keeps the keys in wire order, whereas plain json sorts them, so only this parse
  // can show that id comes first.
  const auto d = ordered_json::parse(r.wire);
  EXPECT_EQ(d.begin().key(), "id");
  EXPECT_EQ(d["id"], h);
  EXPECT_EQ(d["initiator"]["id"], initiator);
  ASSERT_EQ(d["topCandidates"].size(), 3u);
  std::vector<std::string> seen;
  for (const auto& c : d["topCandidates"]) {
    // The scores are compared through dump() because json treats 87 and 87.0 as equal numbers, and
    // the text form is what matters here.
    seen.push_back(fmt::format("{}:{}:{}", c["member"]["id"].get<std::int64_t>(), c["softScore"].dump(), c["aiScore"].dump()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{fmt::format("{}:0.0:87.0", a), fmt::format("{}:0.0:91.5", b),
                                            fmt::format("{}:0.0:60.0", a)}));

  // Rows of the background task carry integer scores.
  const auto background = raw_row(7, initiator, fmt::format(R"([{{"id":{},"score":87}}])", b));
  auto bg = detail(background);
  ASSERT_TRUE(bg.ok) << bg.wire;
  EXPECT_NE(bg.wire.find(R"("softScore":0.0,"aiScore":87.0})"), std::string::npos) << bg.wire;

  // A candidate whose member is gone is counted in the list and left out of the detail.
  const auto gone = save(7, initiator, {{{"id", 9999}, {"score", 50}}, {{"id", b}, {"score", 40}}});
  // The capture has to exist before the detail call, since the warning about the skipped candidate
  // is logged during that call.
  log::Capture capture;
  auto partial = detail(gone);
  ASSERT_TRUE(partial.ok) << partial.wire;
  ASSERT_EQ(partial.value["topCandidates"].size(), 1u);
  EXPECT_EQ(partial.value["topCandidates"][0]["member"]["id"], b);
  EXPECT_TRUE(capture.contains("get_history_detail: 候选人 #9999 加载失败（可能已删除）"));

  const auto empty = save(7, initiator, json::array());
  EXPECT_EQ(stored(empty), "[]");
  EXPECT_EQ(detail(empty).value["topCandidates"], json::array());

  // Keyed by id so that the check does not depend on how the rows sort. The row with the vanished
  // candidate counts 2 here although its detail shows 1, because the list counts stored entries.
  std::map<std::int64_t, std::int64_t> counts;
  const json all = list();
  for (const auto& item : all["data"]) counts[item["id"]] = item["candidateCount"];
  EXPECT_EQ(counts, (std::map<std::int64_t, std::int64_t>{{h, 3}, {background, 1}, {gone, 2}, {empty, 0}}));
}

TEST_F(History, SaveRefusals) {
  const auto initiator = add_member();
  // The initiator must be an existing member or the save fails in the database. Candidates are not
  // held to this: another test saves candidate 9999 without a member.
  auto no_member = call("save_match_history", {{"matchmakerId", 7}, {"initiatorId", 555}, {"topCandidates", json::array()}});
  EXPECT_FALSE(no_member.ok);
  EXPECT_EQ(no_member.value["error"], "DATABASE_ERROR");
  EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM ai_match_history").value(), 0);

  struct Case {
    json candidates;
    const char* cause;
  };
  // The explicit json::array keeps a one-element list a list, as nested braces around a single
  // element can collapse into that element. The pair form needs exactly two elements, hence the
  // cases with one and with three.
  const Case cases[] = {
      {json::array({{{"id", 1.5}, {"score", 1}}}), "invalid type: floating point `1.5`, expected i64"},
      {json::array({{{"id", 1}}}), "missing field `score`"},
      {json::array({{{"score", 1}}}), "missing field `id`"},
      {json::array({{{"id", 1}, {"score", "90"}}}), "invalid type: string \"90\", expected f64"},
      {json::array({json::array({1})}), "invalid length 1, expected struct CandidateScore with 2 elements"},
      {json::array({json::array({1, 2, 3})}), "invalid length 3, expected fewer elements in array"},
      {json::object(), "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = call("save_match_history", {{"matchmakerId", 7}, {"initiatorId", initiator}, {"topCandidates", c.candidates}});
    EXPECT_FALSE(r.ok);
    // A bad argument comes back as a plain string naming the argument and the command, not as the
    // object with an error code that a database failure gives.
    EXPECT_EQ(r.value, std::string("invalid args `topCandidates` for command `save_match_history`: ") + c.cause);
  }
  // The initiator is valid in these cases, so the candidates alone cause each refusal, and none of
  // them may leave a row behind.
  EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM ai_match_history").value(), 0);
}

TEST_F(History, DetailFailures) {
  const auto initiator = add_member({{"name", "周一"}});
  auto missing = detail(77);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, (json{{"error", "UNKNOWN_ERROR"}, {"message", "错误: 历史记录 #77 不存在"}}));

  const auto broken = raw_row(7, initiator, "[{\"id\":1,");
  // Only the prefix is compared, because the rest is the parser's own description of the cut-off
  // text.
  EXPECT_TRUE(detail(broken).value["message"].get<std::string>().starts_with("错误: top_candidates JSON 解析失败: "));
  // Valid JSON syntax, but a repeated key is refused instead of letting the last value win.
  const auto twice = raw_row(7, initiator, R"([{"id":1,"id":2,"score":3}])");
  EXPECT_EQ(detail(twice).value["message"], "错误: top_candidates JSON 解析失败: duplicate field `id`");
  // The malformed rows belong to matchmaker 7 too and would otherwise appear next to the orphan in
  // the list below.
  exec("DELETE FROM ai_match_history");

  // A list whose initiator row is gone (written while foreign keys were off).
  const auto orphan = raw_row(7, 31337, "[]");
  const json page = list();
  ASSERT_EQ(page["data"].size(), 1u);
  // The list stays usable without the initiator by substituting a placeholder name and nulls,
  // while the detail of the same row fails.
  EXPECT_EQ(page["data"][0], (json{{"id", orphan},
                                   {"matchmakerId", 7},
                                   {"initiatorId", 31337},
                                   {"initiatorName", "已删除"},
                                   {"initiatorAvatarUrl", nullptr},
                                   {"initiatorGender", nullptr},
                                   {"candidateCount", 0},
                                   {"createdAt", "2026-01-01 00:00:00"}}));
  EXPECT_EQ(detail(orphan).value, (json{{"error", "UNKNOWN_ERROR"}, {"message", "错误: 会员 #31337 不存在"}}));

  // This app never gets an account database installed, so the command has to report the missing
  // login.
  test::TestApp logged_out;
  auto closed = invoke(logged_out, "get_match_history", {{"matchmakerId", 7}, {"page", 1}, {"pageSize", 20}});
  EXPECT_EQ(closed.value, (json{{"error", "CONFIG_ERROR"}, {"message", "配置错误: 数据库未初始化，请先登录"}}));
}

TEST_F(History, ListPagesNewestFirstWithinBounds) {
  const auto initiator = add_member();
  std::vector<std::int64_t> rows;
  // One row per second, so a higher index is newer and rows[44] is the newest.
  for (int i = 0; i < 45; ++i) rows.push_back(raw_row(7, initiator, "[]", fmt::format("2026-01-01 00:{:02}:{:02}", i / 60, i % 60)));
  // Newer than the other rows but owned by matchmaker 8, so it would show up first and raise the
  // total if the owner filter failed.
  raw_row(8, initiator, "[]", "2027-01-01 00:00:00");

  // Two pages of 20 skip the 40 newest of 45 rows, which leaves rows[4] down to rows[0].
  const json third = list({{"page", 3}, {"pageSize", 20}});
  EXPECT_EQ(third["total"], 45);
  EXPECT_EQ(ids(third), (std::vector<std::int64_t>{rows[4], rows[3], rows[2], rows[1], rows[0]}));
  // Pages below 1 act as page 1, and a page size of 0 acts as 1. A page past the end is empty but
  // still reports the full total.
  EXPECT_EQ(ids(list({{"page", 0}, {"pageSize", 2}})), (std::vector<std::int64_t>{rows[44], rows[43]}));
  EXPECT_EQ(ids(list({{"page", -3}, {"pageSize", 2}})), (std::vector<std::int64_t>{rows[44], rows[43]}));
  EXPECT_EQ(ids(list({{"pageSize", 0}})), (std::vector<std::int64_t>{rows[44]}));
  const json far = list({{"page", 250000}, {"pageSize", 1}});
  EXPECT_TRUE(far["data"].empty());
  EXPECT_EQ(far["total"], 45);

  // Raises the count to 120, so that a result of 100 can only come from the page size limit and
  // not from running out of rows.
  for (int i = 45; i < 120; ++i) raw_row(7, initiator, "[]", fmt::format("2026-01-01 00:{:02}:{:02}", i / 60, i % 60));
  EXPECT_EQ(list({{"pageSize", 500}})["data"].size(), 100u);

  // Uses call() directly because list() would fill in the page that this request has to lack.
  auto missing_page = call("get_match_history", {{"matchmakerId", 7}, {"pageSize", 20}});
  EXPECT_EQ(missing_page.value, "invalid args `page` for command `get_match_history`: command get_match_history missing "
                                "required key page");
}

TEST_F(History, PageNumbersAboveTheCapShowTheLastAllowedPage) {
  const auto initiator = add_member();
  // A single recursive statement creates all the rows. The counter is padded to six digits so that
  // sorting the times as text gives the same order as sorting by number.
  exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100005) "
       "INSERT INTO ai_match_history (matchmaker_id, initiator_id, top_candidates, created_at) "
       "SELECT 7, ?, '[]', printf('2025-01-01 %06d', x) FROM n",
       initiator);
  const json capped = list({{"page", 250000}, {"pageSize", 1}});
  ASSERT_EQ(capped["data"].size(), 1u);
  EXPECT_EQ(capped["total"], 100005);
  // Page 250000 is cut to 100000, which at one row per page skips 99999 rows. Counting down from
  // 100005, that leaves row 6.
  EXPECT_EQ(capped["data"][0]["createdAt"], "2025-01-01 000006") << "the 100000th newest of 100005";
  EXPECT_EQ(capped, list({{"page", 100000}, {"pageSize", 1}}));
}

TEST_F(History, SearchByInitiatorOrStoredCandidateName) {
  const auto underscored = add_member({{"name", "王小_明"}});
  const auto plain = add_member({{"name", "李四"}});
  const auto blank = add_member({{"name", "Anna Li"}});
  const auto zhao = add_member({{"name", "赵六"}, {"status", "已删除"}});
  const auto l1 = raw_row(7, underscored, "[]", "2026-01-01 00:00:01");
  // Gives the search a candidate marked as deleted, whose name must still match, and an id without
  // a member, whose digits must not match as text.
  const auto l2 = raw_row(7, plain, fmt::format(R"([{{"id":{},"score":80}},{{"id":9999,"score":1}}])", zhao),
                          "2026-01-01 00:00:02");
  const auto l3 = raw_row(7, blank, "[]", "2026-01-01 00:00:03");
  raw_row(8, underscored, "[]", "2026-01-01 00:00:04");

  struct Case {
    json keyword;
    std::vector<std::int64_t> found;
  };
  // The wildcards _ and % are matched literally, a single space is not trimmed away, and letter
  // case is ignored for anna. An empty or null keyword turns the filter off.
  const Case cases[] = {
      {"_", {l1}},          {"%", {}},        {"赵六", {l2}},  {"李", {l2}}, {" ", {l3}},
      {"anna", {l3}},       {"9999", {}},     {"", {l3, l2, l1}}, {nullptr, {l3, l2, l1}},
  };
  for (const auto& c : cases) {
    const json page = list({{"keyword", c.keyword}});
    EXPECT_EQ(ids(page), c.found) << c.keyword.dump();
    // The total counts the rows that match the keyword, not all the rows of the matchmaker.
    EXPECT_EQ(page["total"], c.found.size()) << c.keyword.dump();
  }
}

TEST_F(History, ViewerWithoutVerifiedRoleSeesEveryoneMasked) {
  // A role in the local table does not count as verified: the initiator is this matchmaker's own
  // client and still comes back masked.
  exec("INSERT INTO matchmakers (id, name, role) VALUES (7, '红娘', '红娘')");
  const auto initiator = add_member({{"name", "周一"}, {"gender", "male"}, {"matchmaker_id", 7}});
  const auto h = save(7, initiator, json::array());
  auto r = detail(h);
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value["initiator"]["name"], "周先生");
  EXPECT_EQ(r.value["initiator"]["isMasked"], true);
}

// As the page does it: logged in with the cloud, the staff account's own database.
class HistoryMasking : public test::Agency {
 protected:
  std::int64_t client(std::int64_t owner, const std::string& name) {
    exec("INSERT INTO members (matchmaker_id, name, gender, status, extra_profile) VALUES (?, ?, 'female', '服务中', ?)",
         owner, name, R"({"phone":"13812345678","wechat":"wx_abc","occupation":"教师"})");
    // Takes the highest id as the row just inserted, which holds as long as ids grow with each
    // insert.
    return integer("SELECT MAX(id) FROM members").value_or(0);
  }
  json saved_detail(std::int64_t viewer, std::int64_t initiator, const std::vector<std::int64_t>& candidates) {
    json list = json::array();
    // The score is the same for each candidate because only the member data matters to these
    // tests. The order is kept, so callers can address candidates by position.
    for (auto id : candidates) list.push_back({{"id", id}, {"score", 75}});
    auto saved = call("save_match_history", {{"matchmakerId", viewer}, {"initiatorId", initiator}, {"topCandidates", list}});
    EXPECT_TRUE(saved.ok) << saved.wire;
    auto r = call("get_history_detail", {{"historyId", saved.value}, {"matchmakerId", viewer}});
    EXPECT_TRUE(r.ok) << r.wire;
    return r.value;
  }
};

TEST_F(HistoryMasking, StaffSeeTheirOwnClientsInClearAndOthersMasked) {
  login(staff());
  matchmaker_row(admin().matcher_db_id, "王管理", std::nullopt);
  const auto mine = client(staff().matcher_db_id, "林小美");
  const auto mine_too = client(staff().matcher_db_id, "陈小红");
  const auto theirs = client(admin().matcher_db_id, "王小丽");

  const json d = saved_detail(staff().matcher_db_id, mine, {theirs, mine_too});
  EXPECT_EQ(d["initiator"]["name"], "林小美");
  EXPECT_EQ(d["initiator"]["isMasked"], false);
  const json& other = d["topCandidates"][0]["member"];
  EXPECT_EQ(other["id"], theirs);
  EXPECT_EQ(other["isMasked"], true);
  EXPECT_EQ(other["name"], "王女士");
  // extraProfile is a string that itself contains JSON, so it needs a parse of its own.
  const json profile = json::parse(other["extraProfile"].get<std::string>());
  // The phone keeps its first three and last four digits, so 13812345678 becomes 138****5678. The
  // wechat value is replaced entirely, and the occupation stays readable.
  EXPECT_EQ(profile, (json{{"phone", "138****5678"}, {"wechat", "***"}, {"occupation", "教师"}}));
  const json& own = d["topCandidates"][1]["member"];
  EXPECT_EQ(own["isMasked"], false);
  EXPECT_EQ(own["name"], "陈小红");
  EXPECT_EQ(json::parse(own["extraProfile"].get<std::string>())["phone"], "13812345678");
}

TEST_F(HistoryMasking, AdministratorsSeeEveryClientInClear) {
  login_admin();
  matchmaker_row(staff().matcher_db_id, "李红娘", admin().matcher_db_id);
  const auto staff_client = client(staff().matcher_db_id, "王小丽");
  const auto own = client(admin().matcher_db_id, "林小美");
  // The staff member's client appears both as initiator and as candidate, so both places are
  // checked for a client the administrator does not own.
  const json d = saved_detail(admin().matcher_db_id, staff_client, {own, staff_client});
  EXPECT_EQ(d["initiator"]["name"], "王小丽");
  EXPECT_EQ(d["initiator"]["isMasked"], false);
  for (const auto& c : d["topCandidates"]) {
    EXPECT_EQ(c["member"]["isMasked"], false);
    EXPECT_EQ(json::parse(c["member"]["extraProfile"].get<std::string>())["phone"], "13812345678");
  }
}

}  // namespace
}  // namespace corvalen
