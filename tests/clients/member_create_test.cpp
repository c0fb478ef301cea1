// Creating members one at a time and by import, and the duplicate-contact check, through the
// dispatcher against a logged-in account database.
#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "clients_fixture.hpp"
#include "domain/sensitive.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

// Creates clients singly and by import through the command dispatcher, then compares the JSON
// answer with what SQL reads back from the account database. A test logs in first, since the role
// decides which commands and owners are accepted, and where a message has to name the owner it
// stores a matchmaker row before the clients. Tests that need a stored contact add one client up
// front; it takes id 1, so the import tests read their own rows with id > 1. The duplicate check,
// the single creation and the import are held to the same stored contacts, with one caller and
// with several at once.
class MemberCreation : public test::Agency {};

// The administrator is logged in but the client belongs to the staff member, so the checks below
// can tell the owner's id from the caller's: the contact opens under the owner's id, and the audit
// row carries the owner too.
TEST_F(MemberCreation, AdministratorCreatesAClientWhoseContactsAreSealedAndHashed) {
  login_admin();
  const auto owner = staff().matcher_db_id;
  matchmaker_row(owner, "李红娘", admin().matcher_db_id);
  const auto id = add(owner, {{"name", "林小姐"},
                              {"gender", "女"},
                              {"birthDate", "1995-04-01"},
                              {"height", 165},
                              {"hasHouse", true},
                              {"phone", "13812345678"},
                              {"wechat", "lin_wx_01"},
                              {"occupation", "教师"},
                              {"mateAgeMin", 28}});
  ASSERT_GT(id, 0);

  {
    // The inner block ends the statement and the connection handle before the helpers below run
    // their own queries.
    auto conn = pool()->acquire();
    auto st = (*conn)->prepare(
        "SELECT gender, status, sensitive_revision, client_uid, last_active_at, phone_hash, wechat_hash, has_house, "
        "registration_time, sensitive_sync_pending FROM members WHERE id = ?");
    st->bind(1, id);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->get_text(0), "female");
    EXPECT_EQ(st->get_text(1), "待审核");
    // A single creation starts the revision at 1; imported rows start at 0, as the import test
    // below shows.
    EXPECT_EQ(st->get_int(2), 1);
    // A lowercase version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(st->get_text(3), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // UTC written as +00:00, with no fraction or one of exactly 3, 6 or 9 digits.
    EXPECT_TRUE(std::regex_match(st->get_text(4), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << st->get_text(4);
    // Both hashes are 64 characters long, though the phone has 11 characters and the wechat value
    // 9.
    EXPECT_EQ(st->get_text(5).size(), 64u);
    EXPECT_EQ(st->get_text(6).size(), 64u);
    EXPECT_EQ(st->get_int(7), 1);
    EXPECT_TRUE(st->is_null(8));
    EXPECT_TRUE(st->is_null(9));
    st->reset();
  }

  const json profile = extra_profile(id);
  EXPECT_NE(profile["phone"], "13812345678");
  EXPECT_EQ(decrypt_sensitive_value(profile["phone"].get<std::string>(), owner).value(), "13812345678");
  EXPECT_TRUE(profile.contains("religion") && profile["religion"].is_null()) << "creation keeps null keys";
  EXPECT_EQ(profile["occupation"], "教师");

  EXPECT_EQ(audit_count("member.create", id), 1);
  // The payload is the member's id and nothing else, so no name or contact reaches the audit log.
  // The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(text("SELECT payload FROM audit_log WHERE event_type = 'member.create'"), fmt::format("{{\"member_id\":{}}}", id));
  EXPECT_EQ(integer("SELECT matcher_db_id FROM audit_log WHERE event_type = 'member.create'"), owner);
}

TEST_F(MemberCreation, FieldReadersTakeOnlyTheirOwnJsonKinds) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  struct Case {
    json data;
    std::string column;
    std::optional<std::string> stored;
  };
  // A wrong kind and an empty text part ways by field: status 3 falls back to the default, while
  // an empty status is stored as empty. An unusable gender becomes male, an empty registration
  // time becomes NULL, and a phone that is empty or holds the unreadable marker gets no hash.
  const std::vector<Case> cases = {
      {{{"gender", "unknown"}}, "gender", "male"},
      {{{"gender", 1}}, "gender", "male"},
      // Only a boolean answers a yes/no question; anything else leaves it open (NULL).
      {{{"hasHouse", 1}}, "has_house", std::nullopt},
      {{{"hasHouse", "true"}}, "has_house", std::nullopt},
      {{{"status", ""}}, "status", ""},
      {{{"status", 3}}, "status", "待审核"},
      {{{"phone", ""}}, "phone_hash", std::nullopt},
      {{{"phone", "«unreadable»"}}, "phone_hash", std::nullopt},
      {{{"name", ""}}, "name", ""},
      {{{"registrationTime", ""}}, "registration_time", std::nullopt},
  };
  for (const auto& c : cases) {
    json data = c.data;
    data["matchmakerId"] = owner;
    // Filled in only where the case has no name of its own, or the case of the empty name would be
    // overwritten.
    if (!data.contains("name")) data["name"] = "x";
    auto r = call("add_member", {{"data", data}});
    ASSERT_TRUE(r.ok) << c.data.dump() << r.wire;
    // The cast lets one optional string stand for text and integer columns alike; a NULL stays
    // NULL through it and compares equal to nullopt. The column is formatted into the statement
    // because SQL cannot bind an identifier.
    EXPECT_EQ(text(fmt::format("SELECT CAST({} AS TEXT) FROM members WHERE id = ?", c.column), r.value.get<std::int64_t>()),
              c.stored)
        << c.data.dump();
  }

  // The owner must be a JSON integer: text, 12.0 and null get the same answer as a missing key.
  for (const json& bad : {json("12"), json(12.0), json(nullptr)}) {
    auto r = call("add_member", {{"data", {{"matchmakerId", bad}, {"name", "x"}}}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.wire, R"({"error":"UNKNOWN_ERROR","message":"错误: 缺少 matchmakerId 参数"})") << bad.dump();
  }
}

TEST_F(MemberCreation, StaffCreateOnlyTheirOwnClients) {
  login(staff());
  const auto me = staff().matcher_db_id;
  EXPECT_GT(add(me), 0);

  auto other = call("add_member", {{"data", {{"matchmakerId", admin().matcher_db_id}, {"name", "x"}}}});
  ASSERT_FALSE(other.ok);
  EXPECT_EQ(other.wire, R"({"error":"FORBIDDEN","message":"权限拒绝: 无权创建其他红娘的客户"})");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members"), 1);

  // Without a database a staff account still learns first that the owner is missing; an
  // administrator learns that the database is not open.
  ASSERT_TRUE(call("close_user_db").ok);
  EXPECT_EQ(call("add_member", {{"data", json::object()}}).value["message"], "错误: 缺少 matchmakerId 参数");
  // Switches the session to the administrator while the database stays closed, so the same empty
  // data now meets the other check first.
  auto t = call("set_auth_token", {{"token", admin().token}, {"matcherDbId", admin().matcher_db_id}});
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(call("add_member", {{"data", json::object()}}).value["error"], "CONFIG_ERROR");
}

TEST_F(MemberCreation, DuplicateContactsNameTheirOwnerAndBlockTheCreation) {
  login_admin();
  const auto owner = staff().matcher_db_id;
  matchmaker_row(owner, "李红娘", admin().matcher_db_id);
  const auto first = add(owner, {{"phone", "13900001111"}, {"wechat", "wx_first"}});

  // Takes its arguments by value and adds the default owner only when the caller gave none. It
  // uses EXPECT because a gtest ASSERT cannot return from a lambda that yields a value.
  auto check = [&](json args) {
    args["matchmakerId"] = args.value("matchmakerId", owner);
    auto r = call("check_duplicate_contact", args);
    EXPECT_TRUE(r.ok) << r.wire;
    return r.value;
  };
  // Both contacts match here, and the answer names the phone alone.
  EXPECT_EQ(check({{"phone", "13900001111"}, {"wechat", "wx_first"}}), "该手机号已存在，当前归属于红娘：李红娘");
  EXPECT_EQ(check({{"wechat", "wx_first"}}), "该微信号已存在，当前归属于红娘：李红娘");
  EXPECT_EQ(check({{"phone", "13900001111"}, {"matchmakerId", admin().matcher_db_id}}), "该手机号已存在，当前归属于红娘：李红娘")
      << "the hashes are keyed by the owner, and a check looks under every owner this device holds clients of";
  EXPECT_EQ(check({{"phone", ""}, {"wechat", "«unreadable»"}}), nullptr);
  EXPECT_EQ(check(json::object()), nullptr);
  EXPECT_FALSE(call("check_duplicate_contact", {{"phone", 139}, {"matchmakerId", owner}}).ok);

  // The creation runs the same check itself, so a caller that skipped check_duplicate_contact is
  // still stopped, with the same sentence behind a prefix.
  auto again = call("add_member", {{"data", {{"matchmakerId", owner}, {"name", "y"}, {"phone", "13900001111"},
                                             {"wechat", "wx_first"}}}});
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.wire,
            R"({"error":"UNKNOWN_ERROR","message":"错误: 防并发拦截：该手机号已存在，当前归属于红娘：李红娘"})");

  // Deleted members still hold their contact; a member without owner names no one.
  exec("UPDATE members SET status = '已删除', matchmaker_id = NULL WHERE id = ?", first);
  EXPECT_EQ(check({{"phone", "13900001111"}}), "该手机号已存在，当前归属于红娘：未知红娘");
  // Puts the owner back so that the next check turns on the name alone: an owner with an empty
  // name leaves nothing after the colon, whereas a missing owner gives the placeholder.
  exec("UPDATE members SET matchmaker_id = ? WHERE id = ?", owner, first);
  exec("UPDATE matchmakers SET name = '' WHERE id = ?", owner);
  EXPECT_EQ(check({{"phone", "13900001111"}}), "该手机号已存在，当前归属于红娘：");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members"), 1);
}

TEST_F(MemberCreation, SimultaneousCreationsOfOneContactStoreItOnce) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  add(owner, {{"phone", "13000000000"}});  // the keys and the pepper are warm from here on
  constexpr int kCallers = 8;
  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the names
    // differ, so only the shared phone can collide.
    callers.emplace_back([&, i] {
      auto r = call("add_member", {{"data", {{"matchmakerId", owner}, {"name", fmt::format("c{}", i)},
                                             {"phone", "13122223333"}}}});
      // Only refusals that carry the duplicate guard's text are counted, so a caller failing for
      // another reason leaves the sum short of 7 and the test fails.
      if (r.ok) ++created;
      else if (r.value["message"].get<std::string>().find("防并发拦截") != std::string::npos) ++refused;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), kCallers - 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members"), 2);
}

TEST_F(MemberCreation, ImportSkipsStoredAndRepeatedContactsAndFillsItsDefaults) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  add(owner, {{"phone", "13800000001"}});
  // Of five entries the first and third are skipped. The bare 42 is no object, yet it is stored as
  // a client made of defaults, which gives the count of 3.
  const json rows = json::array({
      {{"name", "甲"}, {"phone", "13800000001"}},                                        // stored already
      {{"name", "乙"}, {"wechat", "same_wx"}, {"birthDate", ""}, {"birthYear", 1990},
       {"highestEducation", ""}, {"education", "本科"}, {"status", "待审核"}, {"certFace", true}},
      {{"name", "丙"}, {"wechat", "same_wx"}},                                           // repeats 乙
      {{"birthYear", 1990.5}, {"education", "硕士"}, {"gender", "女生"}},
      42,
  });
  auto r = call("bulk_add_members", {{"members", rows}, {"matchmakerId", owner}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value, 3);

  std::vector<std::string> seen;
  {
    auto conn = pool()->acquire();
    auto st = (*conn)->prepare(
        "SELECT name, gender, birth_date, highest_education, status, sensitive_revision, cert_face, "
        "registration_time = last_active_at, extra_profile, mate_preferences FROM members WHERE id > 1 ORDER BY id");
    while (*st->step()) {
      seen.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", st->get_text(0), st->get_text(1),
                                 st->get_opt_text(2).value_or("NULL"), st->get_opt_text(3).value_or("NULL"),
                                 st->get_text(4), st->get_int(5), st->get_int(6), st->get_int(7)));
      if (st->get_text(0) == "未知") {
        EXPECT_EQ(st->get_text(9), "{}");
        // The current row is already in seen, so size 3 means the entry made from 42, which had no
        // keys to put in the extended profile.
        if (seen.size() == 3) {
          EXPECT_EQ(st->get_text(8), "{}");
        }
      }
    }
    st->reset();
  }
  // Birth year 1990 becomes 1990-01-01, while 1990.5 gives no date. An empty highestEducation
  // blocks the fallback to education, an absent one takes it. The sheet's own status and face
  // certificate are not taken over. The last 1 says that both timestamps are equal.
  EXPECT_EQ(seen, (std::vector<std::string>{"乙|male|1990-01-01|NULL|服务中|0|0|1", "未知|female|NULL|硕士|服务中|0|0|1",
                                            "未知|male|NULL|NULL|服务中|0|0|1"}));
  const json second = extra_profile(2);
  EXPECT_FALSE(second.contains("religion")) << "imports drop null keys";
  EXPECT_TRUE(second["wechat"].is_string());
  EXPECT_EQ(audit_count("member.create", 2), 0);
}

// A row whose insert the database refuses (here a trigger) is left out and named, behind a skipped
// duplicate; the rows around it are stored.
TEST_F(MemberCreation, AnImportRowTheDatabaseRefusesIsLeftOutAndTheOthersStored) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  add(owner, {{"phone", "13800000002"}});
  // In SQLite, RAISE(ABORT) undoes only the failing statement and keeps an open transaction alive,
  // so rows inserted before it can still be committed.
  exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON members WHEN NEW.name = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  const json rows = json::array({{{"name", "ok"}}, {{"name", "dup"}, {"phone", "13800000002"}}, {{"name", "boom"}},
                                 {{"name", "after"}}});
  // Sheet row 4 is left out on purpose: the refused record must answer with 5, which counting on
  // from the first row would not give.
  auto r = call("bulk_add_members", {{"members", rows}, {"matchmakerId", owner}, {"sheetRows", {2, 3, 5, 6}}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.wire, R"({"inserted":2,"duplicates":[3],"refused":[{"row":5,"message":"插入失败: boom refused"}]})");
  EXPECT_EQ(text("SELECT group_concat(name, ',') FROM (SELECT name FROM members WHERE id > 1 ORDER BY id)"), "ok,after");

  EXPECT_EQ(call("bulk_add_members", {{"members", json::array()}, {"matchmakerId", owner}}).value, 0);
  EXPECT_FALSE(call("bulk_add_members", {{"members", json::object()}, {"matchmakerId", owner}}).ok);
}

// A sheet longer than one batch of the rows worked out side by side before the write: every row
// keeps its place, its sheet row and its checks (a stored number, a repeat of a row of another
// batch, a refused figure), and each stored hash finds its client under any spelling.
TEST_F(MemberCreation, ALongImportKeepsEveryRowsPlaceAndChecksAcrossItsBatches) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  // This is the phone the loop below builds for i = 700, so that row counts as stored already.
  add(owner, {{"phone", "13900000700"}});
  constexpr int kRows = 1201;
  json rows = json::array();
  std::vector<std::int64_t> sheet_rows;
  for (int i = 0; i < kRows; ++i) {
    json row = {{"name", fmt::format("客户{}", i)}, {"gender", i % 2 ? "女" : "男"}, {"phone", fmt::format("139{:08}", i)}};
    if (i == 1100) row["phone"] = "139 0000 0010";  // the number of row 10, in another batch
    if (i == 501) row["height"] = 1e30;
    rows.push_back(std::move(row));
    // Sheet row is index plus 3, so rows 700 and 1100 are reported as 703 and 1103, and the
    // refused height of row 501 as 504.
    sheet_rows.push_back(i + 3);
  }
  auto r = call("bulk_add_members", {{"members", rows}, {"matchmakerId", owner}, {"sheetRows", sheet_rows}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value["inserted"], kRows - 3);
  EXPECT_EQ(r.value["duplicates"], json::array({703, 1103}));
  ASSERT_EQ(r.value["refused"].size(), 1u);
  EXPECT_EQ(r.value["refused"][0]["row"], 504);

  // Stored in the sheet's order.
  std::vector<std::string> expected;
  for (int i = 0; i < kRows; ++i) {
    if (i != 501 && i != 700 && i != 1100) expected.push_back(fmt::format("客户{}", i));
  }
  EXPECT_EQ(text("SELECT group_concat(name, ',') FROM (SELECT name FROM members WHERE id > 1 ORDER BY id)"),
            fmt::format("{}", fmt::join(expected, ",")));
  // Rows 1200, 1 and 999: the last row, one near the start and one between, with country prefix
  // and spaces ignored.
  for (const char* spelling : {"+86 139 0000 1200", "13900000001", "0086 13900000999"}) {
    auto found = call("check_duplicate_contact", {{"phone", spelling}, {"matchmakerId", owner}});
    ASSERT_TRUE(found.ok) << found.wire;
    EXPECT_TRUE(found.value.is_string()) << spelling;
  }
}

TEST_F(MemberCreation, StaffCannotImport) {
  login(staff());
  // The staff member names their own id as owner, so the refusal comes from the role and not from
  // ownership.
  auto r = call("bulk_add_members", {{"members", json::array({{{"name", "x"}}})}, {"matchmakerId", staff().matcher_db_id}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "错误: 权限不足：操作 '批量导入客户' 需要管理员权限，当前角色为 Staff");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members"), 0);
}

}  // namespace
}  // namespace corvalen
