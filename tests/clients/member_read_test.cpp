// Reading members: the detail view with its follow-up, the client list with its filters and paging,
// the counts and the last-active stamp, as staff and as administrator.
#include <algorithm>

#include "clients_fixture.hpp"
#include "commands/crm/crm_core.hpp"
#include "domain/sensitive.hpp"
#include "runtime/task_owner.hpp"
#include "support/busy_workers.hpp"
#include "support/eventually.hpp"
#include "utils/time.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

// The helpers send commands through the dispatcher and expect them to succeed, so a test that
// expects a refusal uses call() directly and looks at the reply itself. Rows come either from
// add(), which runs the real creation, or from plain SQL where a test needs exact columns, many
// rows or an owner the caller may not write for.
class MemberReads : public test::Agency {
 protected:
  // The caller defaults to the administrator, so a test logged in as staff has to pass its own id.
  // A member that does not exist still counts as a successful reply here: its value is null.
  json detail(std::int64_t id, std::optional<std::int64_t> matchmaker = std::nullopt) {
    auto r = call("get_member_by_id", {{"id", id}, {"matchmakerId", matchmaker.value_or(admin().matcher_db_id)}});
    EXPECT_TRUE(r.ok) << r.wire;
    return r.value;
  }
  // Fills in the caller's matchmakerId only when the test gave none, because get_members refuses a
  // call without it. It is the caller's id and separate from the matchmakerId inside "filter",
  // which narrows the result.
  json list(json args = json::object()) {
    if (!args.contains("matchmakerId")) args["matchmakerId"] = admin().matcher_db_id;
    auto r = call("get_members", args);
    EXPECT_TRUE(r.ok) << r.wire;
    return r.value;
  }
  // Keeps the order of the page, so comparing the result with a list also checks the sorting.
  static std::vector<std::string> names(const json& page) {
    std::vector<std::string> out;
    for (const auto& m : page["data"]) out.push_back(m["name"]);
    return out;
  }
  // Plain rows for list tests, created one second apart in created_at order.
  void rows(std::int64_t owner, const std::vector<std::string>& list_names, int first_second = 0) {
    // The counter is written into the seconds field of the timestamp, so first_second plus the
    // number of names must stay within 60 for the times to remain valid.
    int s = first_second;
    for (const auto& n : list_names) {
      exec("INSERT INTO members (matchmaker_id, name, created_at) VALUES (?, ?, ?)", owner, n,
           fmt::format("2025-01-01 00:00:{:02}", s++));
    }
  }
};

TEST_F(MemberReads, DetailViewOpensContactsAndFollowsUpWithAuditRecords) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto id = add(owner, {{"name", "林小姐"}, {"phone", "13812345678"}, {"occupation", "教师"}, {"mateCity", "杭州"}});
  // Plants two keys in the stored profile that clash with the view: a name that differs from the
  // name column, and a _source the view sets itself. The expectations below show that neither
  // planted value comes through.
  exec("UPDATE members SET extra_profile = json_set(extra_profile, '$.name', '档案里的名字', '$._source', 'x') WHERE id = ?",
       id);

  const json view = detail(id);
  EXPECT_EQ(view["name"], "林小姐");
  EXPECT_EQ(view["phone"], "13812345678");
  EXPECT_EQ(view["occupation"], "教师");
  EXPECT_EQ(view["mateCity"], "杭州");
  EXPECT_EQ(view["matchmakerId"], owner);
  EXPECT_EQ(view["_source"], "detail");
  EXPECT_EQ(view["isMasked"], false);
  // The snapshot is computed over the stored profile, ciphertexts included, together with the
  // record's revision, which is 1 until the first save.
  EXPECT_EQ(view["sensitiveSnapshot"], sensitive_snapshot(extra_profile(id), 1));
  // The creation time is shown as 建档时间; the row's own column names and the revision stay out.
  EXPECT_TRUE(view.contains("createdAt"));
  EXPECT_FALSE(view.contains("created_at") || view.contains("sensitiveRevision"));

  // The audit records are written after the reply, so the first count is polled. The count after
  // it is read without a wait and relies on view_detail being written by the time view_unmasked is
  // there.
  EXPECT_TRUE(test::eventually([&] { return audit_count("member.view_unmasked", id) == 1; }));
  EXPECT_EQ(audit_count("member.view_detail", id), 1);

  EXPECT_EQ(detail(404), nullptr);
  EXPECT_EQ(audit_count("member.view_detail", 404), 0);
}

TEST_F(MemberReads, UnreadableValuesAndBrokenProfilesStillGiveAView) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto id = add(owner);
  json profile = extra_profile(id);
  // Seals the phone under a label that is not the owner's. The value is well-formed ciphertext,
  // but the owner's label cannot open it, so the view has to show the marker instead of failing.
  profile["phone"] = encrypt_sensitive_value("13812345678", owner + 1000).value();
  exec("UPDATE members SET extra_profile = ? WHERE id = ?", profile.dump(), id);
  const json view = detail(id);
  EXPECT_EQ(view["phone"], "«unreadable»");
  EXPECT_EQ(view["sensitiveSnapshot"], sensitive_snapshot(profile, 1)) << "the snapshot covers the ciphertext";

  // Saving the marker back keeps the stored ciphertext.
  auto saved = call("update_member", {{"id", id}, {"data", view}, {"sensitiveSnapshot", view["sensitiveSnapshot"]}});
  ASSERT_TRUE(saved.ok) << saved.wire;
  EXPECT_EQ(extra_profile(id)["phone"], profile["phone"]);

  // The expression indexes on the profile refuse text that is not JSON; a non-object stands in for it.
  exec("UPDATE members SET extra_profile = '42', matchmaker_id = NULL WHERE id = ?", id);
  // The row now has no owner and a profile that is a number. The view reads the profile as an
  // empty object, and the snapshot uses revision 2: the save above raised it from 1, and the plain
  // UPDATE left it alone.
  const json broken = detail(id, 12345);
  EXPECT_EQ(broken["matchmakerId"], nullptr);
  EXPECT_FALSE(broken.contains("occupation"));
  EXPECT_EQ(broken["sensitiveSnapshot"], sensitive_snapshot(json::object(), 2));
}

TEST_F(MemberReads, AProfileStoredDeeperThanTheReaderAllowsStillGivesAView) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto id = add(owner, {{"name", "林小姐"}, {"occupation", "教师"}});
  // Stored before nesting was bounded: 800 arrays under one member.
  json profile = extra_profile(id);
  // A marker string is dumped first and then swapped for the nested text, so no 800-level value
  // has to be built or serialized. The 8 characters replaced are the six of the marker and its two
  // quotes, which leaves a bare array in the JSON.
  profile["hobbies"] = "@deep@";
  std::string text = profile.dump();
  text.replace(text.find("\"@deep@\""), 8, std::string(800, '[') + std::string(800, ']'));
  exec("UPDATE members SET extra_profile = ? WHERE id = ?", text, id);

  const json view = detail(id);
  EXPECT_EQ(view["name"], "林小姐");
  EXPECT_EQ(view["occupation"], "教师");
  // The member's arrays down to the reader's limit, then null in place of the rest.
  const json* v = &view["hobbies"];
  // Counts the arrays passed on the way down. Of the 800 stored, 511 remain, which together with
  // the profile object around them makes 512 levels. The innermost of them holds null, so the walk
  // ends there and not at an empty array.
  int steps = 0;
  while (v->is_array() && !v->empty()) {
    v = &(*v)[0];
    ++steps;
  }
  EXPECT_EQ(steps, 511);
  EXPECT_TRUE(v->is_null());
  EXPECT_EQ(names(list()), std::vector<std::string>{"林小姐"});
  // The view saves back: its snapshot is that of the record as it reads.
  auto saved = call("update_member", {{"id", id}, {"data", view}, {"sensitiveSnapshot", view["sensitiveSnapshot"]}});
  EXPECT_TRUE(saved.ok) << saved.wire.substr(0, 300);
}

TEST_F(MemberReads, OpeningAnExpiredMemberMarksItAfterTheRead) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto yesterday = timefmt::local_date(timefmt::Clock::now() - std::chrono::hours(24));
  const auto id = add(owner, {{"status", "服务中"}, {"membershipExpireTime", yesterday + " 09:30:00"}});
  // The reply carries the status as it was read; the change to expired is made afterwards, as part
  // of the read's follow-up.
  EXPECT_EQ(detail(id)["status"], "服务中");
  // The unmasked-view audit serves as the sign that the follow-up has got as far as the status
  // change, so the status and its log row are read at once. The timeline entry is polled
  // separately below.
  ASSERT_TRUE(test::eventually([&] { return audit_count("member.view_unmasked", id) == 1; }));
  EXPECT_EQ(text("SELECT status FROM members WHERE id = ?", id), "已过期");
  EXPECT_EQ(text("SELECT before_status || '|' || after_status || '|' || operator_name || '|' || notes "
                 "FROM status_change_logs WHERE client_id = ?", id),
            "服务中|已过期|系统|会员到期自动变更");
  ASSERT_TRUE(test::eventually([&] {
    return text("SELECT content FROM activity_logs WHERE entity_id = ? AND action_type = '状态变更'", id) ==
           std::optional<std::string>("服务中 → 已过期 (会员到期自动变更)");
  }));

  // Opening it again changes nothing more; an expiry of today or an unreadable one changes nothing.
  detail(id);
  // Waiting for the second audit proves that the second follow-up ran. Without it, the count of
  // one log row could pass simply because nothing had happened yet.
  ASSERT_TRUE(test::eventually([&] { return audit_count("member.view_unmasked", id) == 2; }));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM status_change_logs WHERE client_id = ?", id), 1);
  // Today's date has not passed yet, so the membership still runs. The slashed date lies in the
  // past but is not in the form the expiry check reads, so it must not be taken as expired.
  for (const std::string& expiry : {timefmt::local_date(), std::string("2024/01/05")}) {
    const auto other = add(owner, {{"status", "服务中"}, {"membershipExpireTime", expiry}});
    detail(other);
    ASSERT_TRUE(test::eventually([&] { return audit_count("member.view_unmasked", other) == 1; }));
    EXPECT_EQ(text("SELECT status FROM members WHERE id = ?", other), "服务中") << expiry;
  }
}

// The login's expiry check runs behind the login's answer, and no command reaches the database
// before it has ended: the first reads after the login find every passed membership expired with
// its record and its timeline entry, a client added right after the login with a passed expiry is
// not touched by that login's check, and a logout right after a login seals the check's changes.
TEST_F(MemberReads, CommandsAfterTheLoginWaitForItsExpiryCheck) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto yesterday = timefmt::local_date(timefmt::Clock::now() - std::chrono::hours(24));
  // Enough of them that a read beside the check would find some still in service.
  constexpr int kDue = 200;
  // Written as plain SQL, so no command follows up on these rows. The recursive query yields i
  // from 1 to 200, one member for each, already past expiry but still marked in service.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
       "INSERT INTO members (matchmaker_id, name, status, membership_expire_time) "
       "SELECT ?, '到期客户' || i, '服务中', ? FROM n",
       kDue, owner, yesterday);
  // Closing the database and logging in again makes a login's expiry check run with the 200 rows
  // in place.
  ASSERT_TRUE(close_user_db(*app.shared_pool, *app.polling_state));

  login_admin();
  // This is the first command after the login. A total of 0 means it waited for the whole check; a
  // read that ran beside it could still count some of the 200.
  const json in_service = list({{"filter", {{"status", "服务中"}}}});
  EXPECT_EQ(in_service["total"], 0) << in_service.dump().substr(0, 300);
  const auto added = add(owner, {{"status", "服务中"}, {"membershipExpireTime", yesterday}});
  // Exactly 200: a higher count would mean that a member was expired twice or that the client
  // added just above was caught by this login's check.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM status_change_logs WHERE notes = '会员到期自动变更'"), kDue);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM activity_logs WHERE action_type = '状态变更' AND "
                    "content = '服务中 → 已过期 (会员到期自动变更)'"),
            kDue);
  // Lets the background work end before the status is read, so that a late change to the added
  // client would show up here.
  ASSERT_TRUE(runtime::account_tasks().wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(text("SELECT status FROM members WHERE id = ?", added), "服务中");
  ASSERT_TRUE(close_user_db(*app.shared_pool, *app.polling_state));

  login_admin();
  // Closes straight after the login, while its expiry check may still be running, so the close has
  // to let the check finish before sealing.
  ASSERT_TRUE(close_user_db(*app.shared_pool, *app.polling_state));
  login_admin();
  EXPECT_EQ(text("SELECT status FROM members WHERE id = ?", added), "已过期");
  // Two more logins have run their checks by now, yet there is one log row: a member already
  // marked expired gets no second record.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM status_change_logs WHERE client_id = ?", added), 1);
}

// The follow-ups of reads are coalesced into passes of one drain, whose work lives only in memory:
// reads made while no worker is free wait for one pass, and right before a logout they are all followed up
// (the audit records of each, the expiry of the member read as due) before the database is sealed.
TEST_F(MemberReads, TheFollowUpsOfReadsRightBeforeALogoutAreInTheSealedDatabase) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto yesterday = timefmt::local_date(timefmt::Clock::now() - std::chrono::hours(24));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(add(owner));
  const auto expired = add(owner, {{"status", "服务中"}, {"membershipExpireTime", yesterday}});
  ids.push_back(expired);
  // Lets the work started by the creations run out first, as the count of running tasks below
  // would otherwise include it.
  ASSERT_TRUE(runtime::account_tasks().wait_idle(std::chrono::seconds(30)));
  {
    test::BusyWorkers busy;
    for (auto id : ids) {
      // Calls the read function on this thread instead of going through the dispatcher, whose
      // commands need a worker, and the workers are held here. Five members read twice make the
      // ten reads that share one pass.
      for (int twice = 0; twice < 2; ++twice) ASSERT_TRUE(get_member_by_id(*app.shared_pool, id, owner));
    }
    EXPECT_EQ(runtime::account_tasks().running(), 1u) << "ten reads wait for one pass";
    // The workers are still held at this point, so the close must get the waiting pass done
    // without one becoming free.
    ASSERT_TRUE(close_user_db(*app.shared_pool, *app.polling_state));
  }
  login_admin();
  for (auto id : ids) {
    EXPECT_EQ(audit_count("member.view_detail", id), 2) << id;
    EXPECT_EQ(audit_count("member.view_unmasked", id), 2) << id;
  }
  EXPECT_EQ(text("SELECT status FROM members WHERE id = ?", expired), "已过期");
  // The expired member was read twice before the pass ran and has two audits of each kind, but its
  // status changes once.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM status_change_logs WHERE client_id = ?", expired), 1);
}

TEST_F(MemberReads, StaffSeeOnlyTheirOwnClients) {
  login(staff());
  const auto me = staff().matcher_db_id;
  const auto other = staff(1).matcher_db_id;
  matchmaker_row(other, "张红娘", admin().matcher_db_id);
  const auto own = add(me, {{"name", "自己的"}});
  // Inserted with fixed ids by SQL, since these rows belong to another matchmaker or to nobody.
  // The loop below expects the same refusal for both, and no audit record for a refused read.
  exec("INSERT INTO members (id, matchmaker_id, name) VALUES (60, ?, '别人的')", other);
  exec("INSERT INTO members (id, matchmaker_id, name) VALUES (61, NULL, '无主的')");

  for (std::int64_t id : {60, 61}) {
    auto r = call("get_member_by_id", {{"id", id}, {"matchmakerId", me}});
    EXPECT_EQ(r.wire, R"({"error":"FORBIDDEN","message":"权限拒绝: 无权查看其他红娘的客户"})");
    EXPECT_EQ(audit_count("member.view_detail", id), 0);
  }
  EXPECT_EQ(detail(own, me)["name"], "自己的");

  // The filter asks for another matchmaker's clients, yet the page holds the caller's own: for
  // staff, the filter cannot widen the scope, and the total follows the same scope as the rows.
  const json page = list({{"filter", {{"matchmakerId", other}}}, {"matchmakerId", me}});
  EXPECT_EQ(names(page), std::vector<std::string>{"自己的"});
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(call("get_member_count").value, 1);
}

TEST_F(MemberReads, ListPagesNewestFirstWithTotalsAndFolders) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  // The database is fresh, so the ids run from 1 for "a" to 5 for "e". The folder rows below rely
  // on 5 being "e", the newest.
  rows(owner, {"a", "b", "c", "d", "e"});
  exec("INSERT INTO folders (id, name) VALUES ('f1', '重点'), ('f2', '待约')");
  // The link to f2 is older than the link to f1, so the expected ["f2", "f1"] shows that folders
  // are listed in the order the member was put in them and not by id.
  exec("INSERT INTO member_folders (member_id, folder_id, created_at) VALUES (5, 'f2', '2025-01-01 00:00:01'), "
       "(5, 'f1', '2025-01-01 00:00:02')");

  const json first = list();
  EXPECT_EQ(names(first), (std::vector<std::string>{"e", "d", "c", "b", "a"}));
  EXPECT_EQ(first["total"], 5);
  EXPECT_EQ(first["data"][0]["folderIds"], json::array({"f2", "f1"}));
  EXPECT_EQ(first["data"][1]["folderIds"], json::array());
  // Checked on the raw text because comparing parsed JSON ignores key order: "data" must come
  // first in the reply and "id" first in each member.
  EXPECT_EQ(call("get_members", {{"matchmakerId", owner}}).wire.find("{\"data\":[{\"id\":5,"), 0u);

  EXPECT_EQ(names(list({{"pageSize", 2}, {"page", 2}})), (std::vector<std::string>{"c", "b"}));
  // Sizes and pages below 1 are raised to 1, so 0 gives one row, and size -3 with page -1 gives
  // the first page of one row.
  EXPECT_EQ(names(list({{"pageSize", 0}})), std::vector<std::string>{"e"});
  EXPECT_EQ(names(list({{"pageSize", -3}, {"page", -1}})), std::vector<std::string>{"e"});
  // A page past the end is an empty success that still reports the full total, so a pager can find
  // its way back.
  const json past = list({{"pageSize", 2}, {"page", 200000}});
  EXPECT_TRUE(past["data"].empty());
  EXPECT_EQ(past["total"], 5);
  EXPECT_EQ(list({{"filter", {{"folderId", "f1"}}}})["total"], 1);

  EXPECT_FALSE(call("get_members", json::object()).ok) << "matchmakerId is required";
  EXPECT_FALSE(call("get_members", {{"matchmakerId", owner}, {"filter", json::array({nullptr})}}).ok);
}

TEST_F(MemberReads, FolderFilterListsExactlyThatFoldersMembers) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  // Leaves parentId out for a top-level folder rather than sending null.
  auto folder = [&](const std::string& name, json parent = nullptr) {
    json args = {{"name", name}};
    if (!parent.is_null()) args["parentId"] = parent;
    auto r = call("create_folder", args);
    EXPECT_TRUE(r.ok) << r.wire;
    return r.value.value("id", "");
  };
  const auto vip = folder("重点");
  const auto sub = folder("本周约见", vip);
  const auto a = add(owner, {{"name", "甲"}});
  const auto b = add(owner, {{"name", "乙"}});
  const auto c = add(owner, {{"name", "丙"}});
  // The second member is in both folders while the other two are in one each, so a filter that
  // mixed up parent and child would return all three.
  for (auto [member, f] : {std::pair{a, vip}, {b, vip}, {b, sub}, {c, sub}}) {
    ASSERT_TRUE(call("add_member_to_folder", {{"memberId", member}, {"folderId", f}}).ok);
  }
  // Sorted by name so the checks don't depend on creation times. The order is that of the UTF-8
  // bytes, which puts 丙 before 乙 and 乙 before 甲.
  auto in = [&](const std::string& f) {
    auto got = names(list({{"filter", {{"folderId", f}}}}));
    std::sort(got.begin(), got.end());
    return got;
  };
  // Membership of a child folder does not count for its parent, and the reverse.
  EXPECT_EQ(in(vip), (std::vector<std::string>{"乙", "甲"}));
  EXPECT_EQ(in(sub), (std::vector<std::string>{"丙", "乙"}));
  EXPECT_EQ(list({{"filter", {{"folderId", vip}}}})["total"], 2);

  ASSERT_TRUE(call("remove_member_from_folder", {{"memberId", b}, {"folderId", vip}}).ok);
  EXPECT_EQ(in(vip), std::vector<std::string>{"甲"});
  // The folder filter narrows together with the others.
  EXPECT_EQ(names(list({{"filter", {{"folderId", sub}, {"keyword", "丙"}}}})), std::vector<std::string>{"丙"});

  ASSERT_TRUE(call("delete_folder", {{"id", sub}}).ok);
  EXPECT_TRUE(in(sub).empty());
  // An unknown folder id matches nobody; it must not be treated as if no folder filter were given.
  EXPECT_TRUE(in("no-such-folder").empty());
  // Deleting the folder removed the grouping, not the clients in it.
  EXPECT_EQ(list()["total"], 3);
}

TEST_F(MemberReads, KeywordsMatchPercentAndUnderscoreLiterally) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  // The names come in pairs that differ where a LIKE wildcard would match: an unescaped "50%"
  // would also find "500客户", and "a_b" would also find "axb".
  rows(owner, {"50%客户", "500客户", "a_b", "axb"});
  EXPECT_EQ(names(list({{"filter", {{"keyword", "50%"}}}})), std::vector<std::string>{"50%客户"});
  EXPECT_EQ(names(list({{"filter", {{"keyword", "a_b"}}}})), std::vector<std::string>{"a_b"});
  // Empty strings count as criteria left blank, so all four rows come back.
  EXPECT_EQ(list({{"filter", {{"keyword", ""}, {"currentResidence", ""}}}})["total"], 4);
  // One row's preferences are no longer JSON; a keyword search must pass over it without failing
  // the whole query.
  exec("UPDATE members SET mate_preferences = 'not json' WHERE name = 'axb'");
  EXPECT_EQ(list({{"filter", {{"keyword", "客户"}}}})["total"], 2);
}

// Phone and WeChat values are sealed: a whole one is found by its blind-index hash, which is keyed
// by the client's owner, for every owner the caller can see.
TEST_F(MemberReads, AWholePhoneNumberOrWeChatIdFindsItsClientWithinTheCallersScope) {
  login_admin();
  const auto boss = admin().matcher_db_id;
  const auto other = staff().matcher_db_id;
  matchmaker_row(other, "李红娘", boss);
  add(boss, {{"name", "王女士"}, {"phone", "13800000001"}});
  add(other, {{"name", "李先生"}, {"phone", "13800000002"}, {"wechat", "li_wx-88"}});
  add(other, {{"name", "无联系方式"}});
  // The cases cover a whole number, one with spaces around it, a WeChat id, an ordinary name match
  // and a partial number. The last two search for the same number under different owner filters,
  // so it is found only under the owner whose client has it.
  struct Case {
    json filter;
    std::vector<std::string> found;
  } cases[] = {
      {{{"keyword", "13800000001"}}, {"王女士"}},
      {{{"keyword", " 13800000002 "}}, {"李先生"}},
      {{{"keyword", "li_wx-88"}}, {"李先生"}},
      {{{"keyword", "李"}}, {"李先生"}},
      {{{"keyword", "1380000000"}}, {}},  // part of a number is no number
      {{{"keyword", "13800000002"}, {"matchmakerId", boss}}, {}},
      {{{"keyword", "13800000002"}, {"matchmakerId", other}}, {"李先生"}},
  };
  for (const auto& c : cases) {
    const json page = list({{"filter", c.filter}});
    EXPECT_EQ(names(page), c.found) << c.filter.dump();
    // The total must agree with the rows, so the count has to apply the same hash match as the
    // page.
    EXPECT_EQ(page["total"], c.found.size()) << c.filter.dump();
  }

  // A matchmaker finds her own client by phone.
  login(staff());
  add(other, {{"name", "赵女士"}, {"phone", "13900000009"}});
  EXPECT_EQ(names(list({{"filter", {{"keyword", "13900000009"}}}, {"matchmakerId", other}})),
            std::vector<std::string>{"赵女士"});
}

TEST_F(MemberReads, AFilterArrayHoldsExactlyTheTwentyTwoCriteriaInOrder) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  rows(owner, {"王一", "王二", "李三"});
  exec("UPDATE members SET status = '服务中' WHERE name IN ('王一', '李三')");

  json criteria = json::array();
  // A null at a position leaves that criterion unset, so only the two positions filled in below
  // narrow the list.
  for (int i = 0; i < 22; ++i) criteria.push_back(nullptr);
  criteria[0] = "王";       // keyword
  criteria[8] = "服务中";   // status
  EXPECT_EQ(names(list({{"filter", criteria}})), std::vector<std::string>{"王一"});

  json shorter = criteria;
  // Drops the last of the 22 entries. Too short and too long give different messages, and both are
  // compared in full.
  shorter.erase(21);
  EXPECT_EQ(call("get_members", {{"matchmakerId", owner}, {"filter", shorter}}).value,
            "invalid args `filter` for command `get_members`: invalid length 21, expected struct MemberFilter with "
            "22 elements");
  json longer = criteria;
  longer.push_back(nullptr);
  EXPECT_EQ(call("get_members", {{"matchmakerId", owner}, {"filter", longer}}).value,
            "invalid args `filter` for command `get_members`: invalid length 23, expected fewer elements in array");
}

TEST_F(MemberReads, CombinedFiltersNarrowAndLargeUnpagedReadsAreRefused) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto other = staff().matcher_db_id;
  matchmaker_row(other, "李红娘", owner);
  // Even numbers go to the first owner and odd ones to the second, 6000 each. Heights run from 150
  // to 189, and the remainders by 2, 3 and 5 spread house, gender and status so that the criteria
  // overlap.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
       "INSERT INTO members (matchmaker_id, name, gender, height, has_house, status) SELECT CASE WHEN i % 2 = 0 THEN ? ELSE ? END, 'm' || i, CASE WHEN i % 3 = 0 THEN 'female' ELSE 'male' END, "
       "150 + i % 40, i % 2, CASE WHEN i % 5 = 0 THEN '服务中' ELSE '待审核' END FROM n",
       owner, other);

  // These criteria meet where i is a multiple of 2, 3 and 5, so of 30, and i % 40 is at least 20.
  // There are 400 multiples of 30, whose remainders cycle through 30, 20, 10 and 0; half of them
  // qualify, which gives 200 members.
  const json f = {{"gender", "female"}, {"heightMin", 170}, {"hasHouse", false}, {"status", "服务中"}};
  const json combined = list({{"filter", f}});
  EXPECT_EQ(combined["total"], integer("SELECT COUNT(*) FROM members WHERE gender = 'female' AND height >= 170 AND "
                                       "has_house = 0 AND status = '服务中'"));
  EXPECT_EQ(list({{"filter", {{"matchmakerId", other}}}})["total"], 6000);
  EXPECT_EQ(list({{"filter", {{"hasActiveWorkOrder", false}}}})["total"], 12000);

  EXPECT_EQ(list({{"pageSize", 100}})["data"].size(), 100u);
  EXPECT_EQ(list()["data"].size(), 20u);
  // With 12000 matches, a page size of 100 is accepted and 101 is refused. The same caller
  // narrowed to 6000 matches may ask for 1000 below, and gets 500 rows: there the size is capped
  // instead of refused.
  auto refused = call("get_members", {{"matchmakerId", owner}, {"pageSize", 101}});
  EXPECT_EQ(refused.wire,
            R"({"error":"UNKNOWN_ERROR","message":"错误: 数据量过大（12000条），请使用分页查询（每页最多100条）"})");
  const json mine = list({{"filter", {{"matchmakerId", owner}}}, {"pageSize", 1000}});
  EXPECT_EQ(mine["data"].size(), 500u);
}

TEST_F(MemberReads, CountsLeaveDeletedMembersOut) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto other = staff().matcher_db_id;
  matchmaker_row(other, "李红娘", owner);
  const auto now = timefmt::Clock::now();
  // Gives the timestamp of a moment the given number of days ago, so the windows below hold
  // whenever the test runs.
  const auto stamp = [&](int days) { return timefmt::rfc3339_utc(now - std::chrono::hours(24 * days)); };
  exec("INSERT INTO members (matchmaker_id, name, status, last_active_at) VALUES (?, 'a', '服务中', ?), "
       "(?, 'b', '已删除', ?), (?, 'c', '待审核', ?), (?, 'd', '待审核', NULL)",
       owner, stamp(1), owner, stamp(1), other, stamp(8), other);
  // "b" is deleted, which leaves a, c and d. With no window given, both a (1 day) and c (8 days)
  // are active; with 7 days only a is. "d" has no stamp and counts in the totals but not as
  // active.
  EXPECT_EQ(call("get_member_count").value, 3);

  auto stats = call("get_active_client_stats");
  EXPECT_EQ(stats.wire, R"({"totalCount":3,"activeCount":2})");
  EXPECT_EQ(call("get_active_client_stats", {{"days", 7}}).value["activeCount"], 1);
  EXPECT_EQ(call("get_active_client_stats", {{"matchmakerId", other}, {"days", 7}}).wire,
            R"({"totalCount":2,"activeCount":0})");
  EXPECT_EQ(call("get_active_client_stats", {{"matchmakerId", 999}}).wire, R"({"totalCount":0,"activeCount":0})");
  // A window too large to subtract from the current time must come back as an error reply.
  EXPECT_EQ(call("get_active_client_stats", {{"days", 1'000'000'000'000}}).value["error"], "UNKNOWN_ERROR");
  EXPECT_FALSE(call("get_active_client_stats", {{"days", "7"}}).ok);
}

TEST_F(MemberReads, LastActiveStampMovesAtMostOnceAnHour) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto now = timefmt::Clock::now();
  struct Case {
    std::optional<std::string> stamp;
    bool rewritten;
  };
  // The second stamp is 3598.5 seconds old, which leaves the call 1.5 seconds before the hour is
  // reached. A stamp in the future is kept, while one without a time zone and a missing one are
  // replaced.
  const std::vector<Case> cases = {
      {timefmt::rfc3339_utc(now - std::chrono::minutes(10)), false},
      {timefmt::rfc3339_utc(now - std::chrono::seconds(3599) + std::chrono::milliseconds(500)), false},
      {timefmt::rfc3339_utc(now - std::chrono::minutes(61)), true},
      {timefmt::rfc3339_utc(now + std::chrono::hours(5)), false},
      {"2025-03-01 08:15:30", true},
      {std::nullopt, true},
  };
  for (const auto& c : cases) {
    exec("INSERT INTO members (matchmaker_id, name, last_active_at) VALUES (?, 'x', ?)", owner, c.stamp);
    const auto id = integer("SELECT max(id) FROM members").value();
    ASSERT_TRUE(call("update_member_last_active", {{"memberId", id}}).ok);
    // Both sides are optionals, so the row that starts as NULL counts as rewritten as soon as it
    // holds a value.
    EXPECT_EQ(text("SELECT last_active_at FROM members WHERE id = ?", id) != c.stamp, c.rewritten)
        << c.stamp.value_or("NULL");
  }
  // Stamping a member that does not exist is answered with null, not with an error.
  EXPECT_EQ(call("update_member_last_active", {{"memberId", 9999}}).value, nullptr);
}

}  // namespace
}  // namespace corvalen
