// Deletion, custody transfer and key rotation events applied to a real account database, with the
// transfer-out notices they write and their merging within one pull.
#include "applier_fixture.hpp"

#include <regex>

#include <fmt/format.h>

#include "sync/appliers/member_notify.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using Kind = sync::ApplyOutcome::Kind;

// The outcome depends on what is held here. With no row for the client the event fails and can be
// applied again later, while a row held by someone other than the claimed owner is a rejection.
TEST_F(AppliersTest, DeletionMarksTheHeldClientOnlyWhenTheClaimedOwnerHoldsIt) {
  auto deletion = event("member_deleted", {{"client_uid", "c-del"}, {"matchmaker_id", kMe}});
  // The failed attempt leaves no claim on the event id, so the very same event object can be
  // applied again below once the row exists. With a claim left behind, the second call would
  // report Applied and mark nothing.
  EXPECT_EQ(apply(deletion),
            sync::ApplyOutcome::failed("member_deleted 找不到本地客户 c-del：客户事件可能还在路上"));

  put_member("c-del", kMe);
  ASSERT_TRUE(apply(deletion).is_applied()) << describe(apply(deletion));
  EXPECT_EQ(text("SELECT status FROM members WHERE client_uid = 'c-del'"), "已删除");
  // Local time like every other writer of the column.
  EXPECT_TRUE(std::regex_match(*text("SELECT updated_at FROM members WHERE client_uid = 'c-del'"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM members"), 1);  // the row stays

  // The claim is spelled matchmakerId here and is still read: the refusal quotes 10 as the claimed
  // owner against the 20 stored in the row.
  put_member("c-foreign", kChild);
  auto foreign = apply(event("member_deleted", {{"client_uid", "c-foreign"}, {"matchmakerId", kMe}}));
  EXPECT_EQ(foreign, sync::ApplyOutcome::rejected(
                         "[Security] member_deleted 声称客户 c-foreign 属于 10，而本机这一行属于 Some(20) —— 拒绝应用"));
  // put_member names no status, so this is the value the insert itself left, which shows that the
  // rejected deletion did not touch the row.
  EXPECT_EQ(text("SELECT status FROM members WHERE client_uid = 'c-foreign'"), "待审核");

  // 10.0 equals the owner's id as a number but is a floating-point JSON value. It is treated like
  // an absent matchmaker_id rather than converted, so the owner check is not reached.
  EXPECT_EQ(apply(event("member_deleted", {{"client_uid", "c-del"}, {"matchmaker_id", 10.0}})),
            sync::ApplyOutcome::rejected("member_deleted 载荷缺 matchmaker_id：无法证明这个客户属于谁"));
}

TEST_F(AppliersTest, TransferGivesTheClientUpToTheNewOwner) {
  put_member("c-t", kMe, "李四");
  conn.execute("INSERT INTO client_backfill_marks (client_uid, backfill_version) VALUES ('c-t', 2)").value();
  // No matchmakers row has id 30 and the name sent is only spaces. The applier therefore has to
  // create a placeholder owner under a fallback name, and the notice below uses that same name.
  auto outcome = apply(event("member_transferred",
                             {{"client_uid", "c-t"}, {"new_matchmaker_id", 30}, {"new_matchmaker_name", "   "}}));
  ASSERT_TRUE(outcome.is_applied()) << describe(outcome);
  // count() returns the first integer of any query, here the owner's id, and gives -1 when there
  // is no value.
  EXPECT_EQ(count("SELECT matchmaker_id FROM members WHERE client_uid = 'c-t'"), 30);
  EXPECT_EQ(text("SELECT name || '/' || role || '/' || status FROM matchmakers WHERE id = 30"), "其他红娘/红娘/已离职");
  // The mark belongs to the custody that has just ended, so it goes in the same application that
  // changes the owner.
  EXPECT_EQ(count("SELECT COUNT(*) FROM client_backfill_marks"), 0);
  EXPECT_EQ(text("SELECT content FROM notifications WHERE matchmaker_id = 10"),
            "【客户转出】王主管 将客户「李四」改派给了 其他红娘");

  // A new owner known here keeps its row; the sender taking the client back reads as a take-back.
  put_member("c-back", kMe, "王五");
  // New owner and sender are both 1, which selects the take-back wording. That wording names no
  // new owner, and the differing name in the payload does not overwrite the stored one.
  ASSERT_TRUE(apply(event("member_transferred",
                          {{"client_uid", "c-back"}, {"new_matchmaker_id", kBoss}, {"new_matchmaker_name", "别名"}}))
                  .is_applied());
  EXPECT_EQ(text("SELECT name FROM matchmakers WHERE id = 1"), "王主管");
  EXPECT_EQ(count("SELECT matchmaker_id FROM members WHERE client_uid = 'c-back'"), kBoss);
  // The notice of the first transfer is still in the table, so only the newest row is read.
  EXPECT_EQ(text("SELECT content FROM notifications ORDER BY id DESC LIMIT 1"), "【客户转出】王主管 收回了客户「王五」");
}

TEST_F(AppliersTest, ANoticeOfAMoveOlderThanTheCustodyHeldHereTakesNothingAway) {
  // The client was moved away and back here (generation 3) before the first move's notice came.
  put_member("c-again", kMe, "周一");
  conn.execute("INSERT INTO client_backfill_marks (client_uid, backfill_version) VALUES ('c-again', 3)").value();
  // Generation 2 is below the held mark of 3, so the notice changes nothing. It still counts as
  // Applied and not as a refusal, because there is nothing left for it to do.
  const auto stale = apply(
      event("member_transferred", {{"client_uid", "c-again"}, {"new_matchmaker_id", 30}, {"backfill_version", 2}}));
  ASSERT_TRUE(stale.is_applied()) << describe(stale);
  EXPECT_EQ(count("SELECT matchmaker_id FROM members WHERE client_uid = 'c-again'"), kMe);
  EXPECT_EQ(count("SELECT backfill_version FROM client_backfill_marks WHERE client_uid = 'c-again'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 0);

  // The notice of the move that follows the custody held here converges as ever.
  ASSERT_TRUE(apply(event("member_transferred",
                          {{"client_uid", "c-again"}, {"new_matchmaker_id", 30}, {"backfill_version", 4}}))
                  .is_applied());
  // 4 is above the held 3, so this notice is a real loss, although it names the same new owner as
  // the stale one.
  EXPECT_EQ(count("SELECT matchmaker_id FROM members WHERE client_uid = 'c-again'"), 30);
}

// The notice of a later move came first and the loss is settled: the notices of the older moves,
// to the same holder or another, and the later one again, move nothing and tell no one again.
TEST_F(AppliersTest, ANoticeOfAMoveOlderThanALossSettledHereTellsNoOneAgain) {
  put_member("c-late", kMe, "郑三");
  conn.execute("INSERT INTO client_backfill_marks (client_uid, backfill_version) VALUES ('c-late', 2)").value();
  // Each call builds a new event, so a repeated notice is not stopped by a claim on its event id.
  // It has to be recognised by the client and the generation it carries.
  auto notice = [&](std::int64_t new_owner, std::int64_t generation) {
    return event("member_transferred", {{"client_uid", "c-late"},
                                        {"new_matchmaker_id", new_owner},
                                        {"new_matchmaker_name", "周红娘"},
                                        {"backfill_version", generation}});
  };
  // Generation 3 passes the held mark of 2 and settles the loss. The mark is dropped with it, so
  // the older notices below arrive when no mark is left to compare with.
  ASSERT_TRUE(apply(notice(30, 3)).is_applied());
  ASSERT_EQ(count("SELECT COUNT(*) FROM notifications"), 1);
  // The three cases are an older move to the same holder, an older move to another holder, and the
  // settled move again. The second would show up as owner 40 if age were not checked.
  for (auto [new_owner, generation] : {std::pair{30, 1}, std::pair{40, 2}, std::pair{30, 3}}) {
    SCOPED_TRACE(fmt::format("to {} at generation {}", new_owner, generation));
    const auto older = apply(notice(new_owner, generation));
    EXPECT_TRUE(older.is_applied()) << describe(older);
    EXPECT_EQ(count("SELECT matchmaker_id FROM members WHERE client_uid = 'c-late'"), 30);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_custody_changes"), 1);
  }
  // A move of the client after the settled one (it came back here meanwhile) is a loss again.
  conn.execute("UPDATE members SET matchmaker_id = ? WHERE client_uid = 'c-late'", kMe).value();
  conn.execute("INSERT INTO client_backfill_marks (client_uid, backfill_version) VALUES ('c-late', 4)").value();
  // Generation 5 lies above both the settled 3 and the new mark of 4, so the owner changes again
  // and a second notice is written.
  ASSERT_TRUE(apply(notice(30, 5)).is_applied());
  EXPECT_EQ(count("SELECT matchmaker_id FROM members WHERE client_uid = 'c-late'"), 30);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 2);
}

// The superior's record of the client named its new holder here before her notice came: the notice
// is no refusal, it settles the rest of the loss (the mark forgotten, the user told).
TEST_F(AppliersTest, ANoticeWhoseClientMovedHereAlreadySettlesTheLoss) {
  // The row belongs neither to this account nor to a stranger to the event: its holder is the new
  // owner the notice names. That match separates it from a row held by a third party, which is
  // rejected.
  put_member("c-moved", 30, "吴二");
  conn.execute("INSERT INTO client_backfill_marks (client_uid, backfill_version) VALUES ('c-moved', 2)").value();
  // The notice carries the same generation as the mark, 2, and is still carried out, since no loss
  // of this client has been settled here yet.
  const auto settled = apply(event("member_transferred", {{"client_uid", "c-moved"},
                                                          {"new_matchmaker_id", 30},
                                                          {"new_matchmaker_name", "周红娘"},
                                                          {"backfill_version", 2}}));
  ASSERT_TRUE(settled.is_applied()) << describe(settled);
  EXPECT_EQ(count("SELECT matchmaker_id FROM members WHERE client_uid = 'c-moved'"), 30);
  EXPECT_EQ(count("SELECT COUNT(*) FROM client_backfill_marks WHERE client_uid = 'c-moved'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 1);
}

// The notice of edits the superior does not take counts this account's saves ordered after the
// transfer: a save of two fields is one, a save ordered before it (taken for the new holder) none.
TEST_F(AppliersTest, TheNoticeOfEditsNotTakenCountsTheSavesAfterTheTransfer) {
  // Writes a field version directly, as if a save had been made. The event time is fixed at one
  // second after the transfer's, so whether a save falls before or after the transfer is decided
  // by its clock.
  auto version = [&](const std::string& uid, const std::string& field, std::int64_t lamport, std::int64_t origin) {
    conn.execute(
            "INSERT INTO sync_record_versions (record_kind, record_uid, field_name, lamport, event_time, origin_id) "
            "VALUES ('member', ?, ?, ?, '2026-01-01T00:00:02.000000000Z', ?)",
            uid, field, lamport, origin)
        .value();
  };
  const json at_transfer = {{"lamport", 10}, {"time", "2026-01-01T00:00:01Z"}, {"origin", kBoss}};
  struct Case {
    std::string uid;
    std::vector<std::pair<std::string, std::int64_t>> own_saves;  // field, clock
    std::string count;
  };
  // The transfer has clock 10. For c-one, height at 3 drops out although its time is later, and
  // the two fields sharing clock 20 make one save. For c-two, clocks 20 and 21 make two.
  const Case cases[] = {
      {"c-one", {{"height", 3}, {"occupation", 20}, {"hobbies", 20}}, "1"},
      {"c-two", {{"occupation", 20}, {"hobbies", 21}}, "2"},
  };
  for (const Case& c : cases) {
    put_member(c.uid, kMe, "陈静");
    for (const auto& [field, clock] : c.own_saves) version(c.uid, field, clock, kMe);
    // Clock 25 is after the transfer, but the origin is the superior and not this account, so the
    // edit must not raise the count.
    version(c.uid, "name", 25, kBoss);  // the superior's own edit
    ASSERT_TRUE(apply(event("member_transferred", {{"client_uid", c.uid},
                                                   {"new_matchmaker_id", 30},
                                                   {"new_matchmaker_name", "周红娘"},
                                                   {"custody_version", at_transfer}}))
                    .is_applied());
    // Both clients have the same name, so the number in the text is what tells the two notices
    // apart. Matching the whole content also leaves other notices out of the count.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE content = '【修改未生效】客户「陈静」已改派给 周红娘，您在改派之后保存的修改（" +
                    c.count + " 项）没有被采纳；如仍需要，请联系现任负责人'"),
              1)
        << c.uid;
  }
}

TEST_F(AppliersTest, TransferRefusesWhatIsNotALossOfThisAccount) {
  put_member("c-mine", kMe);
  put_member("c-theirs", kChild);
  struct Case {
    json data;
    sync::ApplyOutcome expected;
  };
  // Rejected is expected where sending the same event again could not help, such as a missing key,
  // owner 0 or a foreign row. Only the client that has not landed yet gives Failed.
  const Case cases[] = {
      {{{"new_matchmaker_id", 30}},
       sync::ApplyOutcome::rejected("member_transferred 载荷缺 client_uid：数字 id 只在发送方设备上成立，无法定位本地客户")},
      {{{"client_uid", "c-mine"}},
       sync::ApplyOutcome::rejected("member_transferred 载荷缺 new_matchmaker_id：不知道该把归属收敛到谁")},
      {{{"client_uid", "c-mine"}, {"new_matchmaker_id", 0}},
       sync::ApplyOutcome::rejected(
           "member_transferred 载荷的 new_matchmaker_id=0 不是合法归属人（结构上就不成立，重发不会改变）")},
      {{{"client_uid", "c-mine"}, {"new_matchmaker_id", kMe}},
       sync::ApplyOutcome::rejected("member_transferred 声称客户 c-mine 改派给本机（10）—— 这不是失去，拒绝执行")},
      {{{"client_uid", "c-theirs"}, {"new_matchmaker_id", 30}},
       sync::ApplyOutcome::rejected("[Security] 托管变更通知 E 声称客户 c-theirs 要离开本机，而本机这一行属于 Some(20)（本机=10）—— 拒绝应用")},
      {{{"client_uid", "c-later"}, {"new_matchmaker_id", 30}},
       sync::ApplyOutcome::failed("托管变更通知 E 到达时客户 c-later 尚未在本机落地")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.dump());
    auto e = event("member_transferred", c.data);
    // The fixed id makes the messages that quote it predictable. Sharing it between cases works
    // only because none of them applies: a committed claim on E would make the next case return
    // Applied.
    e.event_id = "E";
    EXPECT_EQ(apply(e), c.expected);
  }
  EXPECT_EQ(count("SELECT matchmaker_id FROM members WHERE client_uid = 'c-mine'"), kMe);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 0);

  // The payload would otherwise be a valid loss of c-mine, so the missing identity is the only
  // obstacle. The result is Failed and not Rejected, as the event itself is not at fault.
  clear_identity_cache();
  auto no_identity = event("member_transferred", {{"client_uid", "c-mine"}, {"new_matchmaker_id", 30}});
  no_identity.event_id = "E";
  auto outcome = apply(no_identity);
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_TRUE(outcome.message.starts_with("托管变更通知 E 到达时本机身份不可用，无法判定是否失去方: ")) << outcome.message;
}

TEST_F(AppliersTest, TransferNoticesOfOnePullAreMergedPerSenderAndNewOwner) {
  // Two different clients share the name 甲. The merged notice lists that name once, and its figure
  // of 2 counts the distinct names.
  const char* names[] = {"甲", "乙", "甲", "丙"};
  for (int i = 0; i < 4; ++i) put_member("c-m" + std::to_string(i), kMe, names[i]);
  auto transfer = [&](int i, std::int64_t to) {
    return apply(event("member_transferred", {{"client_uid", "c-m" + std::to_string(i)}, {"new_matchmaker_id", to},
                                              {"new_matchmaker_name", "周红娘"}}));
  };
  // Notices written inside one scope are merged by sender and new owner. A failing ASSERT in the
  // lambda leaves only the lambda, so the checks after the scope still run.
  sync::with_notification_scope([&] {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(transfer(i, 30).is_applied());
    ASSERT_TRUE(transfer(3, 31).is_applied());  // another new owner: a notice of its own
  });
  auto st = conn.prepare("SELECT content FROM notifications ORDER BY id").value();
  std::vector<std::string> notices;
  while (st.step().value()) notices.push_back(st.get_text(0));
  EXPECT_EQ(notices, (std::vector<std::string>{"【客户转出】王主管 将2 位客户（甲、乙）改派给了 周红娘",
                                                "【客户转出】王主管 将客户「丙」改派给了 周红娘"}));

  // The next pull starts a notice of its own.
  put_member("c-m4", kMe, "丁");
  // Sender and new owner are the same as in the first merged notice, yet a third row appears,
  // because merging does not reach beyond the scope that has ended.
  sync::with_notification_scope([&] { ASSERT_TRUE(transfer(4, 30).is_applied()); });
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 3);
}

TEST(TransferOutNotice, NamesUpToEightClients) {
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("客" + std::to_string(i));
  // Ten names are cut to eight followed by an ellipsis, while the figure still gives all ten.
  EXPECT_EQ(sync::render_transfer_out_notice("王主管", std::string("周红娘"), ten),
            "【客户转出】王主管 将10 位客户（客0、客1、客2、客3、客4、客5、客6、客7…）改派给了 周红娘");
  ten.resize(8);
  // Exactly eight names fit without an ellipsis. An absent new owner selects the take-back
  // wording.
  EXPECT_EQ(sync::render_transfer_out_notice("王主管", std::nullopt, ten),
            "【客户转出】王主管 收回了8 位客户（客0、客1、客2、客3、客4、客5、客6、客7）");
}

TEST_F(AppliersTest, DisplayNamesFallBackToTheRoleOrTheMainAccount) {
  // Rows 40 and 41 hold the same text. It ends in 40's own id, so for 40 it counts as a generated
  // name and gives way to the role, while for 41 it is kept as a real name.
  conn.exec("INSERT INTO matchmakers (id, name, role, status) VALUES (40, '红娘_40', '红娘', '在职'), "
            "(41, '红娘_40', '红娘', '在职'), (42, '  ', '管理员', '在职'), (43, '', '红娘', '在职')")
      .value();
  // 999 has no row and gets the main account's label. 42 and 43 have a blank and an empty name,
  // and each falls back to its own role.
  const std::pair<std::int64_t, const char*> cases[] = {
      {999, "主账号"}, {40, "红娘"}, {41, "红娘_40"}, {42, "管理员"}, {43, "红娘"}, {1, "王主管"}};
  for (auto [id, expected] : cases) {
    EXPECT_EQ(sync::resolve_matchmaker_display_name(conn, id).value(), expected) << id;
  }
}

TEST_F(AppliersTest, KeyRotationChecksTheKeyAndKeepsTheVersionInStep) {
  const std::string key(64, 'b');
  struct Case {
    json data;
    sync::ApplyOutcome expected;
  };
  // The key is hex text and its length is checked in bytes: 62 characters decode to 31 and 66 to
  // 33, on either side of the 32 bytes that the 64-character key gives.
  const Case bad[] = {
      {json::object(), sync::ApplyOutcome::failed("key_rotation event missing ephemeral_public_key")},
      {{{"ephemeral_public_key", std::string(62, 'c')}}, sync::ApplyOutcome::failed("Invalid ephemeral_public_key length: 31")},
      {{{"ephemeral_public_key", std::string(66, 'c')}}, sync::ApplyOutcome::failed("Invalid ephemeral_public_key length: 33")},
  };
  for (const Case& c : bad) EXPECT_EQ(apply(event("key_rotation", c.data)), c.expected) << c.data.dump();
  EXPECT_EQ(apply(event("key_rotation", {{"ephemeral_public_key", "zz"}})).kind, Kind::Failed);

  // Another device of this account rotated: its metadata row follows the newer version only.
  conn.exec("INSERT INTO sync_metadata (matchmaker_id, key_version) VALUES (10, 3)").value();
  // The sender is this account itself, unlike the default sender. Without a key_version the event
  // applies but leaves the stored version alone.
  ASSERT_TRUE(apply(event("key_rotation", {{"ephemeral_public_key", key}}, kMe)).is_applied());
  ASSERT_TRUE(apply(event("key_rotation", {{"ephemeral_public_key", key}, {"key_version", 3}}, kMe)).is_applied());
  // Still NULL after both events: a missing version and an equal one, 3 against 3, must not count
  // as a rotation. Only the 4 below moves the version and sets the time.
  EXPECT_EQ(text("SELECT key_rotation_at FROM sync_metadata WHERE matchmaker_id = 10"), std::nullopt);
  ASSERT_TRUE(apply(event("key_rotation", {{"ephemeral_public_key", key}, {"key_version", 4}}, kMe)).is_applied());
  EXPECT_EQ(count("SELECT key_version FROM sync_metadata WHERE matchmaker_id = 10"), 4);
  EXPECT_TRUE(text("SELECT key_rotation_at FROM sync_metadata WHERE matchmaker_id = 10").has_value());
}

}  // namespace
}  // namespace corvalen::test
