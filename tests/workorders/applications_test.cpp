// Match applications between matchmakers through the dispatcher: applying, approving and
// rejecting as administrator and as staff, the work order an approval opens, the same-matchmaker
// road, the pending list and the audit records.
#include "support/birth_dates.hpp"
#include "work_orders_fixture.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

// Runs a match application from request to work order through the dispatcher, as administrator and
// as staff. Tests seed two matchmakers with a client each, send requests with apply and handle,
// then read the stored rows, the audit entries and the pending list. The two client ids are shared
// state: apply and only_work_order both use them, so they must be set first. The replies do not
// supply the new application's id, so tests take it from the table with last_application before
// handling it.
class Applications : public test::WorkOrders {
 protected:
  // Matchmakers 5 and 7 with one client each (a's client initiates, b's is asked for).
  void two_matchmakers() {
    matchmaker_row(5, "李红娘", admin().matcher_db_id);
    matchmaker_row(7, "张红娘", admin().matcher_db_id);
    client5 = member(5, "林晓雨", test::birth_date(36, 1), "female");  // 35 in full years today
    // Without a birth date the pending list has to give a null age for this client.
    client7 = member(7, "陈志远", std::nullopt);
  }
  // The clients are fixed, with client5 initiating; callers vary the type and the two matchmaker
  // ids, which need not be the clients' real holders.
  test::IpcReply apply(std::string type, std::int64_t from, std::int64_t to) {
    return call("apply_for_match", {{"reqType", type},
                                    {"initiatorClientId", client5},
                                    {"targetClientId", client7},
                                    {"fromMatchmakerId", from},
                                    {"toMatchmakerId", to}});
  }
  test::IpcReply handle(std::int64_t id, std::string action) {
    return call("handle_application", {{"applicationId", id}, {"action", action}});
  }
  // The highest id is the newest application, and an empty table gives 0. Call it right after the
  // apply or insert it refers to.
  std::int64_t last_application() { return integer("SELECT max(id) FROM match_applications").value_or(0); }
  // "owner|co|type|score|status|initiator uid ok|target uid ok" of the only work order.
  std::string only_work_order() {
    // A wrong count is reported but does not stop the test, so the text below may then describe
    // just one of several rows.
    EXPECT_EQ(count("match_work_orders"), 1);
    // The matchmaker ids are coalesced because joining a NULL with || would turn the whole text
    // NULL, which value_or then makes empty. typeof shows that the score is stored as a real, and
    // the last four comparisons each give 1 or 0, so "1111" means both uids and both local ids
    // match.
    return text("SELECT coalesce(owner_matchmaker_id, '-') || '|' || coalesce(co_matchmaker_id, '-') || '|' || "
                "work_order_type || '|' || typeof(ai_match_score) || ' ' || ai_match_score || '|' || status || '|' || "
                "(initiator_client_uid = ?) || (target_client_uid = ?) || (initiator_member_id = ?) || "
                "(target_member_id = ?) FROM match_work_orders",
                uid_of(client5), uid_of(client7), client5, client7)
        .value_or("");
  }

  std::int64_t client5 = 0;
  std::int64_t client7 = 0;
};

// An approval makes the matchmaker who was asked the owner and the one who applied the
// co-matchmaker: applying from 5 to 7 gives "7|5".
TEST_F(Applications, CollaborationApprovedByAdminBecomesOneWorkOrderOfTheMatchmakerAsked) {
  login_admin();
  two_matchmakers();

  auto applied = apply("collaboration", 5, 7);
  ASSERT_TRUE(applied.ok) << applied.wire;
  EXPECT_EQ(applied.value, nullptr);
  const auto id = last_application();
  EXPECT_EQ(text("SELECT status FROM match_applications WHERE id = ?", id), "pending");
  // The entry names matchmaker 5, in whose name the application was made, although the
  // administrator is logged in.
  EXPECT_EQ(audits("match.apply"),
            std::vector<std::string>{fmt::format(
                "5|-|{{\"initiator_client_id\":{},\"req_type\":\"collaboration\",\"target_client_id\":{}}}", client5,
                client7)});
  EXPECT_EQ(count("match_work_orders"), 0);

  auto pending = call("get_pending_applications", {{"matchmakerId", 7}});
  ASSERT_TRUE(pending.ok) << pending.wire;
  ASSERT_EQ(pending.value.size(), 1u);
  const json& p = pending.value[0];
  EXPECT_EQ(p["id"], id);
  EXPECT_EQ(p["fromMatchmakerName"], "李红娘");
  // The matchmaker asked sees the other side's client masked, with no "name" key at all, but their
  // own client's name in full.
  EXPECT_EQ(p["initiator"]["maskedName"], "林**");
  EXPECT_FALSE(p["initiator"].contains("name"));
  EXPECT_EQ(p["target"]["name"], "陈志远");
  EXPECT_EQ(p["target"]["age"], nullptr);
  EXPECT_EQ(p["initiator"]["age"], 35);

  auto approved = handle(id, "approve");
  ASSERT_TRUE(approved.ok) << approved.wire;
  EXPECT_EQ(only_work_order(), "7|5|collaboration|real 0.0|待双方确认|1111");
  EXPECT_EQ(text("SELECT status FROM match_applications WHERE id = ?", id), "approved");
  EXPECT_EQ(integer("SELECT COUNT(DISTINCT batch_id) FROM match_work_orders"), 1);

  // Handled once: neither a second approval nor a rejection changes anything.
  for (const char* action : {"approve", "reject"}) {
    // The application is no longer pending, so both actions get the same refusal. The single audit
    // entry checked after the loop shows that refused attempts are not recorded.
    auto again = handle(id, action);
    EXPECT_EQ(app_error(again), "UNKNOWN_ERROR|错误: 申请不存在或已处理") << action;
  }
  EXPECT_EQ(count("match_work_orders"), 1);
  EXPECT_EQ(audits("application.approve"),
            std::vector<std::string>{fmt::format("-|-|{{\"action\":\"approve\",\"application_id\":{}}}", id)});
  auto after = call("get_pending_applications", {{"matchmakerId", 7}});
  EXPECT_EQ(after.value, json::array());
}

// The co-matchmaker is filled in for "collaboration" and stays empty for "non_collaboration",
// while the owner is the matchmaker asked in both cases.
TEST_F(Applications, TheTypeDecidesTheCoMatchmakerAndTheSameMatchmakerOpensAtOnce) {
  login_admin();
  two_matchmakers();

  ASSERT_TRUE(apply("non_collaboration", 5, 7).ok);
  ASSERT_TRUE(handle(last_application(), "approve").ok);
  EXPECT_EQ(only_work_order(), "7|-|non_collaboration|real 0.0|待双方确认|1111");
  // only_work_order expects a single row, so the first work order has to go before the next one is
  // opened.
  exec("DELETE FROM match_work_orders");

  // Same matchmaker on both sides: no application, no audit, the type taken as it is.
  const auto applications = count("match_applications");
  // client7 belongs to matchmaker 7, yet 5 is given on both sides: the ids in the request choose
  // this road, not the holders of the clients.
  auto same = apply("something_else", 5, 5);
  ASSERT_TRUE(same.ok) << same.wire;
  EXPECT_EQ(count("match_applications"), applications);
  EXPECT_EQ(only_work_order(), "5|-|something_else|real 0.0|待双方确认|1111");
  // The one entry comes from the "non_collaboration" application at the start of this test.
  EXPECT_EQ(audits("match.apply").size(), 1u);

  // Stored applications keep to the two types.
  auto bad = apply("something_else", 5, 7);
  // The same type that passed between equal ids fails once an application has to be stored, and no
  // row is left behind.
  EXPECT_EQ(bad.value["error"], "DATABASE_ERROR") << bad.wire;
  EXPECT_EQ(count("match_applications"), applications);
}

TEST_F(Applications, RejectionsAndUnknownActions) {
  login_admin();
  two_matchmakers();
  ASSERT_TRUE(apply("collaboration", 5, 7).ok);
  const auto id = last_application();

  // Actions are matched exactly, so a capital letter or an empty text is refused, and the
  // application stays pending and can still be handled.
  for (const char* action : {"Approve", "", "accept"}) {
    EXPECT_EQ(app_error(handle(id, action)),
              fmt::format("UNKNOWN_ERROR|错误: 无效的 action：{}，期望 'approve' 或 'reject'", action));
  }
  EXPECT_EQ(text("SELECT status FROM match_applications WHERE id = ?", id), "pending");
  EXPECT_TRUE(audits("application.approve").empty());

  ASSERT_TRUE(handle(id, "reject").ok);
  EXPECT_EQ(text("SELECT status FROM match_applications WHERE id = ?", id), "rejected");
  EXPECT_EQ(count("match_work_orders"), 0);
  // A rejection is audited under the same name as an approval; the "action" value tells them
  // apart.
  EXPECT_EQ(audits("application.approve"),
            std::vector<std::string>{fmt::format("-|-|{{\"action\":\"reject\",\"application_id\":{}}}", id)});
  EXPECT_EQ(app_error(handle(id, "approve")), "UNKNOWN_ERROR|错误: 申请不存在或已处理");
  // For the administrator an id that does not exist gets the same answer as an application already
  // handled.
  EXPECT_EQ(app_error(handle(id + 100, "approve")), "UNKNOWN_ERROR|错误: 申请不存在或已处理");
  EXPECT_EQ(call("get_pending_applications", {{"matchmakerId", 7}}).value, json::array());
}

TEST_F(Applications, PendingListMasksTheInitiatorByItsFirstCharacter) {
  login_admin();
  two_matchmakers();
  const auto latin = member(5, "Anna Li");
  const auto nameless = member(5, "");
  for (auto initiator : {latin, nameless}) {
    // The rows are inserted directly because apply can send client5 alone as initiator. The later
    // date goes to "Anna Li", who must come first, so the list runs from newest to oldest.
    exec("INSERT INTO match_applications (req_type, initiator_client_id, target_client_id, from_matchmaker_id, "
         "to_matchmaker_id, created_at) VALUES ('collaboration', ?, ?, 5, 7, ?)",
         initiator, client7, initiator == latin ? "2025-01-02 00:00:00" : "2025-01-01 00:00:00");
  }
  auto pending = call("get_pending_applications", {{"matchmakerId", 7}});
  ASSERT_TRUE(pending.ok) << pending.wire;
  ASSERT_EQ(pending.value.size(), 2u);
  EXPECT_EQ(pending.value[0]["initiator"]["maskedName"], "A**");
  // An empty name has no first character to show, which leaves just the two stars.
  EXPECT_EQ(pending.value[1]["initiator"]["maskedName"], "**");
  // The page reads the members in their declared order.
  const auto wire = nlohmann::ordered_json::parse(pending.wire)[0];
  std::vector<std::string> keys, initiator_keys;
  for (const auto& [k, v] : wire.items()) keys.push_back(k);
  for (const auto& [k, v] : wire["initiator"].items()) initiator_keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "reqType", "status", "createdAt", "fromMatchmakerId",
                                            "fromMatchmakerName", "toMatchmakerId", "initiator", "target"}));
  // maskedName stands here without a name beside it, so adding the full name to the reply would
  // fail this comparison.
  EXPECT_EQ(initiator_keys, (std::vector<std::string>{"id", "maskedName", "gender", "age", "currentResidence",
                                                      "highestEducation", "annualIncome"}));
  // Matchmaker 5 sent both applications and gets an empty list: it goes by the matchmaker asked.
  EXPECT_EQ(call("get_pending_applications", {{"matchmakerId", 5}}).value, json::array());
}

TEST_F(Applications, StaffApplyInTheirOwnNameAndHandleWhatIsAddressedToThem) {
  const auto me = staff().matcher_db_id;
  login(staff());
  matchmaker_row(5, "李红娘", std::nullopt);
  client5 = member(5, "林晓雨");
  client7 = member(me, "陈志远");

  // The logged-in account is the one asked here, which does not allow it to apply in the name of
  // matchmaker 5.
  EXPECT_EQ(app_error(apply("collaboration", 5, me)), "FORBIDDEN|权限拒绝: 无权为其他红娘的客户发起匹配申请");
  // Staff get "not found" for an unknown id rather than a refusal of rights, and the text is
  // shorter than the one the administrator gets.
  EXPECT_EQ(app_error(handle(4242, "approve")), "UNKNOWN_ERROR|错误: 申请不存在");

  // This application was sent by the logged-in account but is addressed to 5. Having sent it gives
  // no right to approve it.
  exec("INSERT INTO match_applications (req_type, initiator_client_id, target_client_id, from_matchmaker_id, "
       "to_matchmaker_id) VALUES ('collaboration', ?, ?, ?, 5)",
       client7, client5, me);
  EXPECT_EQ(app_error(handle(last_application(), "approve")), "FORBIDDEN|权限拒绝: 无权处理其他红娘的匹配申请");

  // With the direction turned round the application is addressed to the logged-in account, which
  // may approve it and becomes the owner, with 5 as co-matchmaker.
  exec("INSERT INTO match_applications (req_type, initiator_client_id, target_client_id, from_matchmaker_id, "
       "to_matchmaker_id) VALUES ('collaboration', ?, ?, 5, ?)",
       client5, client7, me);
  auto approved = handle(last_application(), "approve");
  ASSERT_TRUE(approved.ok) << approved.wire;
  EXPECT_EQ(only_work_order(), fmt::format("{}|5|collaboration|real 0.0|待双方确认|1111", me));

  // A role written with capitals is still the staff role.
  set_verified_identity({me, "Staff"});
  EXPECT_EQ(app_error(apply("collaboration", 5, me)), "FORBIDDEN|权限拒绝: 无权为其他红娘的客户发起匹配申请");
}

}  // namespace
}  // namespace corvalen
