// The pre-apply ownership gate over the account tree of a real database (superior 1, this account
// 10, child 20, the unrelated account 50), the payload readers' integer rule, and the bounds check
// with the quarantine record of an out-of-bounds work-order payload.
#include "applier_fixture.hpp"

#include <limits>

#include <fmt/format.h>

#include "sync/appliers/ownership_gates.hpp"
#include "sync/appliers/shared.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using V = sync::GateVerdict::Kind;

// The tests put owners, parents and clients into the database and then judge one event against
// them, so a verdict comes from stored rows as well as the payload. Several tests change rows
// between two calls to show the same event moving from one verdict to another, so the order of
// their statements matters.
class Gate : public AppliersTest {
 protected:
  void SetUp() override {
    AppliersTest::SetUp();
    // 50 needs a parent that is set and is not 10: with a NULL parent the gate answers NotYet
    // instead of Reject, as the edge test below shows.
    conn.exec("INSERT INTO matchmakers (id, name, parent_matchmaker_id) VALUES (50, '外人', 2), (2, '别的主管', NULL)")
        .value();
  }
  sync::GateVerdict judge(std::string_view type, json data, std::int64_t sender) {
    auto e = event(type, std::move(data), sender);
    // The reason texts quote the event id, so a fixed one lets the tests compare whole strings.
    e.event_id = "E";
    return sync::pre_apply_ownership_gate(db.pool(), kMe, e);
  }
};

TEST_F(Gate, ClientEventsFlowOnlyAlongAnEdgeAboutTheirOwnersClients) {
  struct Case {
    const char* name;
    json data;
    std::int64_t sender;
    V verdict;
    const char* reason;
  };
  // Both the edge and the claimed owner count. Sender 1 is the parent of 10, yet its event about a
  // client of 9 is refused. 10.5 is read as no owner at all (member_owner=None); cut down to 10 it
  // would have passed. 50 is refused because its parent is known to be 2, while 60 has no row and
  // can only be held.
  const Case cases[] = {
      {"superior about my client", {{"matchmaker_id", kMe}}, kBoss, V::Pass, ""},
      {"superior, owner only as matchmakerId", {{"matchmakerId", kMe}}, kBoss, V::Pass, ""},
      {"child about its own client", {{"matchmaker_id", kChild}}, kChild, V::Pass, ""},
      {"superior about someone else's client", {{"matchmaker_id", 9}}, kBoss, V::Reject,
       "self=10 sender=1 member_owner=Some(9) self_parent=Some(1) sender_parent=None"},
      {"a fractional claim is no claim", {{"matchmaker_id", 10.5}}, kBoss, V::Reject,
       "self=10 sender=1 member_owner=None self_parent=Some(1) sender_parent=None"},
      {"unrelated sender", {{"matchmaker_id", 50}}, 50, V::Reject,
       "self=10 sender=50 member_owner=Some(50) self_parent=Some(1) sender_parent=Some(2)"},
      {"sender without a row here: not yet, held until the row arrives", {{"matchmaker_id", 60}}, 60, V::NotYet,
       "上行事件 E 到达时发送方归属边尚未回填: self=10 sender=60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = judge("member_updated", c.data, c.sender);
    EXPECT_EQ(v.kind, c.verdict);
    // Compared for passing rows too, so a pass must carry an empty reason.
    EXPECT_EQ(v.reason, c.reason);
  }
}

// A NULL parent means the edge is not known yet, so the answer is NotYet and not a refusal. Both
// edges are cleared at once, and the reason shows which one the event hangs on: this device's own
// for the superior's event, the sender's for an event from 50 about its own client.
TEST_F(Gate, EdgesNotFilledInYetDeferTheVerdict) {
  conn.exec("UPDATE matchmakers SET parent_matchmaker_id = NULL WHERE id IN (10, 50)").value();
  auto down = judge("member_created", {{"matchmaker_id", kMe}}, kBoss);
  EXPECT_EQ(down, (sync::GateVerdict{V::NotYet, "下行事件 E 到达时本机归属边尚未就位: self=10 self_edge=Unset"}));
  auto up = judge("activity_log_created", {{"matchmaker_id", 50}}, 50);
  EXPECT_EQ(up, (sync::GateVerdict{V::NotYet, "上行事件 E 到达时发送方归属边尚未回填: self=10 sender=50"}));
  EXPECT_EQ(judge("key_rotation", json::object(), 50),
            (sync::GateVerdict{V::NotYet, "key_rotation E 到达时归属边尚未回填 (self=10 sender=50)"}));
  // Once the edge is there the same event passes.
  conn.exec("UPDATE matchmakers SET parent_matchmaker_id = 1 WHERE id = 10").value();
  EXPECT_EQ(judge("member_created", {{"matchmaker_id", kMe}}, kBoss).kind, V::Pass);
}

// A key announcement is judged by the edge alone, hence the empty payload. A custody notice must
// come from the parent, name a client, and find that client here, held either by this account or
// already by the new holder it names.
TEST_F(Gate, KeyAnnouncementsAndCustodyNotices) {
  EXPECT_EQ(judge("key_rotation", json::object(), kChild).kind, V::Pass);
  // In the test above the same sender got NotYet; here its parent is 2, so the missing relation is
  // certain and the event is refused.
  EXPECT_EQ(judge("key_rotation", json::object(), 50),
            (sync::GateVerdict{V::Reject, "key_rotation from unrelated sender: self=10 sender=50"}));

  put_member("c-mine", kMe);
  put_member("c-kid", kChild);
  EXPECT_EQ(judge("member_transferred", {{"client_uid", "c-mine"}}, kBoss).kind, V::Pass);
  // An unknown client is held back rather than refused, since its row may still arrive.
  EXPECT_EQ(judge("member_transferred", {{"client_uid", "c-later"}}, kBoss),
            (sync::GateVerdict{V::NotYet, "托管变更通知 E 到达时客户 c-later 尚未在本机落地"}));
  EXPECT_EQ(judge("member_transferred", {{"client_uid", "c-kid"}}, kBoss),
            (sync::GateVerdict{V::Reject, "本机不是客户 c-kid 的持有者（本机归属=Some(20)，本机=10），无权执行失去收敛"}));
  // Moved to its new holder here already by the superior's record: the notice settles the loss.
  EXPECT_EQ(judge("member_transferred", {{"client_uid", "c-kid"}, {"new_matchmaker_id", kChild}}, kBoss).kind, V::Pass);
  // An empty uid counts as a missing one and is refused at once, because no row arriving later
  // could settle it.
  EXPECT_EQ(judge("member_transferred", {{"client_uid", ""}}, kBoss),
            (sync::GateVerdict{V::Reject, "托管变更通知 E 缺 client_uid：无法定位本机客户"}));
  // The same notice passed above when it came from 1, so only the sender makes the difference.
  EXPECT_EQ(judge("member_transferred", {{"client_uid", "c-mine"}}, kChild),
            (sync::GateVerdict{V::Reject, "托管变更通知 E 只能由上级发出: self=10 sender=20 self_parent=1"}));
}

// The holders are recomputed from the owners stored here, never taken from the payload. An event
// from a child needs the child among them; an event from the superior needs this account.
TEST_F(Gate, WorkOrderEventsNeedTheRequiredPartyAmongTheHolders) {
  put_member("c-kid", kChild);
  put_member("c-mine", kMe);
  put_member("c-boss", kBoss);
  auto upsert = [](const char* a, const char* b) {
    return json{{"work_order_uid", "wo"}, {"initiator_client_uid", a}, {"target_client_uid", b}};
  };
  // The owners are 20 and 10, so the set contains the sender 20.
  EXPECT_EQ(judge("work_order_upsert", upsert("c-kid", "c-mine"), kChild).kind, V::Pass);
  EXPECT_EQ(judge("work_order_upsert", upsert("c-new", "c-mine"), kChild),
            (sync::GateVerdict{V::NotYet,
                               "工单事件 E 到达时其引用的客户尚未全部在本机落地（缺 1 位），持有人集合无法重算"}));
  EXPECT_EQ(judge("work_order_upsert", upsert("c-mine", "c-boss"), kChild),
            (sync::GateVerdict{V::Reject, "工单事件 E 不成立：本机重算的持有人集合 [10, 1] 不含发送方 20（self=10 sender=20）"}));
  // The set [1, 1] does contain the sender, but for an event from above the required party is 10.
  // The same owner on both sides is listed twice.
  EXPECT_EQ(judge("work_order_upsert", upsert("c-boss", "c-boss"), kBoss),
            (sync::GateVerdict{V::Reject, "工单事件 E 不成立：本机重算的持有人集合 [1, 1] 不含本机 10（self=10 sender=1）"}));
  EXPECT_EQ(judge("work_order_upsert", {{"initiator_client_uid", "c-mine"}}, kBoss),
            (sync::GateVerdict{V::Reject, "工单事件 E 缺 target_client_uid：无法用本机客户记录重算持有人集合"}));
  // One of the clients belongs to this account, yet the reason is the missing edge: a sender
  // without a relation is refused on that ground, not for the holder set.
  EXPECT_EQ(judge("work_order_upsert", upsert("c-mine", "c-boss"), 50),
            (sync::GateVerdict{V::Reject, "工单事件 E 的发送方与本机没有归属边: self=10 sender=50"}));
  // A progress event names no clients. They are read from the stored work order, so the event
  // waits until that row exists; with it the holders are [10, 1] and the event passes.
  EXPECT_EQ(judge("work_order_progress_appended", {{"work_order_uid", "wo-x"}}, kBoss),
            (sync::GateVerdict{V::NotYet, "进展事件 E 到达时工单 wo-x 尚未在本机落地"}));
  conn.exec("INSERT INTO match_work_orders (batch_id, work_order_uid, initiator_client_uid, target_client_uid) "
            "VALUES ('b', 'wo-x', 'c-mine', 'c-boss')")
      .value();
  EXPECT_EQ(judge("work_order_progress_appended", {{"work_order_uid", "wo-x"}}, kBoss).kind, V::Pass);
}

// A child's change of a work order whose clients have moved on since (to the child 30) passes when
// the custody history here names the child as the holder in the generation the change names for
// a client: it was made before the child learned of the move. The client went 20 → 30 → 20 → 30.
TEST_F(Gate, AChildsWorkOrderChangeAfterAMovePassesOnlyForTheGenerationItHeldTheClientIn) {
  // 30 and 40 are both children of this account, so the refusal of 40 below comes from the custody
  // history and not from a missing edge.
  conn.exec("INSERT INTO matchmakers (id, name, parent_matchmaker_id) VALUES (30, '钱红娘', 10), (40, '孙红娘', 10)").value();
  put_member("c-moved", 30);
  put_member("c-other", 30);
  // Version n opens generation n with new_owner as its holder; generation 0 belongs to the
  // previous_owner of version 1. So 20 holds generations 0 and 2, and 30 holds 1 and 3.
  conn.exec("INSERT INTO client_custody_changes (client_uid, backfill_version, previous_owner, new_owner, lamport, "
            "event_time, origin_id) VALUES ('c-moved', 1, 20, 30, 5, '', 10), ('c-moved', 2, 30, 20, 6, '', 10), "
            "('c-moved', 3, 20, 30, 7, '', 10)")
      .value();
  // The generation keys are merged over the fixed payload, so an empty object leaves an event that
  // names none.
  auto upsert = [](json held) {
    json data = {{"work_order_uid", "wo"}, {"initiator_client_uid", "c-other"}, {"target_client_uid", "c-moved"}};
    data.update(held);
    return data;
  };
  const std::string refused = "工单事件 E 不成立：本机重算的持有人集合 [30, 30] 不含发送方 {}（self=10 sender={}）";
  struct Case {
    const char* name;
    json held;
    std::int64_t sender;
    V verdict;
  };
  // Both clients are with 30 now, so only the history can let a sender pass. Generation 9 has no
  // row, c-other has no history to support a claim made for it, and generation 0 belonged to 20,
  // which does not help 40.
  const Case cases[] = {
      {"held in generation 0", {{"target_held_generation", 0}}, kChild, V::Pass},
      {"held in generation 2, after it came back", {{"target_held_generation", 2}}, kChild, V::Pass},
      {"generation 1 was the other child's", {{"target_held_generation", 1}}, kChild, V::Reject},
      {"the current generation is the holder's", {{"target_held_generation", 3}}, kChild, V::Reject},
      {"a generation the history has not reached", {{"target_held_generation", 9}}, kChild, V::Reject},
      {"named for the other client", {{"initiator_held_generation", 0}}, kChild, V::Reject},
      {"no generation named", json::object(), kChild, V::Reject},
      {"a negative generation", {{"target_held_generation", -1}}, kChild, V::Reject},
      {"a child that never held it", {{"target_held_generation", 0}}, 40, V::Reject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = judge("work_order_upsert", upsert(c.held), c.sender);
    EXPECT_EQ(v.kind, c.verdict) << v.reason;
    if (c.verdict == V::Reject) {
      // The pattern is a runtime string, which fmt accepts only through fmt::runtime. The sender
      // fills both placeholders.
      EXPECT_EQ(v.reason, fmt::format(fmt::runtime(refused), c.sender, c.sender));
    }
  }
  // A progress record of such a work order, by the same rule.
  conn.exec("INSERT INTO match_work_orders (batch_id, work_order_uid, initiator_client_uid, target_client_uid) "
            "VALUES ('b', 'wo-m', 'c-other', 'c-moved')")
      .value();
  // The clients come from the stored work order, but the generation still comes from the event.
  EXPECT_EQ(judge("work_order_progress_appended", {{"work_order_uid", "wo-m"}, {"target_held_generation", 2}}, kChild).kind,
            V::Pass);
  EXPECT_EQ(judge("work_order_progress_appended", {{"work_order_uid", "wo-m"}, {"target_held_generation", 1}}, kChild).kind,
            V::Reject);
}

// A query error must stay apart from a missing client: with the table in place an unknown uid
// would give NotYet.
TEST_F(Gate, AFailingQueryIsUndecidable) {
  conn.exec("DROP TABLE members").value();
  EXPECT_EQ(judge("member_transferred", {{"client_uid", "c"}}, kBoss).kind, V::Undecidable);
}

TEST(PayloadReaders, IntegersMustFitSixtyFourBitsAndTextsMayBeEmpty) {
  // 3.0 is refused although it is a whole number, and the largest unsigned value must give nullopt
  // instead of wrapping round to -1.
  const json data = {{"neg", -5},     {"max", std::numeric_limits<std::int64_t>::max()}, {"float", 3.0},
                     {"text", "3"},   {"big", std::numeric_limits<std::uint64_t>::max()}, {"empty", ""},
                     {"seven", 7}};
  EXPECT_EQ(sync::json_i64_field(data, "neg"), -5);
  EXPECT_EQ(sync::json_i64_field(data, "max"), std::numeric_limits<std::int64_t>::max());
  for (const char* key : {"float", "text", "big", "absent"}) EXPECT_EQ(sync::json_i64_field(data, key), std::nullopt) << key;
  EXPECT_EQ(sync::json_str_or(data, "empty", "d"), "");
  EXPECT_EQ(sync::json_str_or(data, "seven", "d"), "d");
}

// Holds exactly the allowed keys. A null value still counts as present: avatar_url passes as null
// but is reported once its key is erased.
json profile() {
  return {{"name", "a"},  {"gender", "f"}, {"birth_date", nullptr}, {"annual_income", 1}, {"highest_education", "b"},
          {"height", 160}, {"avatar_url", nullptr}};
}

TEST(PayloadBounds, NamesEachViolationInOrder) {
  json ok = {{"initiator_profile", profile()}, {"target_profile", profile()}, {"termination_reason_code", "other"}};
  EXPECT_TRUE(sync::check_work_order_payload_bounds(ok).empty());
  // Absent profiles are no violation, and neither is an empty reason code.
  EXPECT_TRUE(sync::check_work_order_payload_bounds({{"termination_reason_code", ""}}).empty());

  json bad = ok;
  bad["initiator_profile"]["city"] = "x";
  bad["target_profile"].erase("avatar_url");
  bad["notes"] = {{"Contact_Address", "某路"}};
  bad["wechat_id"] = "w";
  bad["items"] = json::array({{{"phone", "1"}}});
  bad["termination_reason_code"] = "angry";
  // Profiles come first, then blocked fields, then the reason code. The blocked fields follow the
  // sorted key order of the json object (items, notes, wechat_id), not the order in which they
  // were added. Contact_Address is caught despite its capitals and reported as spelled.
  EXPECT_EQ(sync::check_work_order_payload_bounds(bad),
            (std::vector<std::string>{
                R"(initiator_profile 的键集合与白名单不一致：多出 ["city"]、缺少 [])",
                R"(target_profile 的键集合与白名单不一致：多出 []、缺少 ["avatar_url"])",
                "items[0].phone 出现阻断字段 phone",
                "notes.Contact_Address 出现阻断字段 Contact_Address",
                "wechat_id 出现阻断字段 wechat_id",
                "termination_reason_code 不是已知的枚举码（闭集之外的值不得进入墓碑保留列）"}));
  // A profile that is not an object gives this one message and no key comparison.
  EXPECT_EQ(sync::check_work_order_payload_bounds({{"target_profile", "text"}}),
            (std::vector<std::string>{"target_profile 不是对象"}));
}

TEST_F(AppliersTest, QuarantineRecordsTheJoinedViolationsInTheTransaction) {
  auto e = event("work_order_upsert", json::object(), kChild);
  e.event_id = "E";
  {
    auto tx = db::Transaction::begin(conn).value();
    sync::quarantine_out_of_bounds_payload(conn, e, "wo-1", {"a 出现阻断字段 a", "b 不是对象"});
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(text("SELECT error_type || '|' || message || '|' || route_path || '|' || app_version FROM error_logs"),
            "sync.work_order.payload_out_of_bounds|工单 wo-1 的载荷越界（发送方 20，事件 E）：a 出现阻断字段 a；b 不是对象|sync|0.9.0");
  {
    // This transaction goes out of scope without a commit, so the second record must vanish with
    // it and the count stays at 1.
    auto tx = db::Transaction::begin(conn).value();
    sync::quarantine_out_of_bounds_payload(conn, e, "wo-2", {"x"});
  }  // rolled back with the event
  EXPECT_EQ(count("SELECT COUNT(*) FROM error_logs"), 1);
  // A failing insert is only logged.
  conn.exec("DROP TABLE error_logs").value();
  // Nothing is asserted afterwards: the call only has to return although its table is gone.
  sync::quarantine_out_of_bounds_payload(conn, e, "wo-3", {"x"});
}

}  // namespace
}  // namespace corvalen::test
