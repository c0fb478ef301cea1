// Received member_created and member_updated events on a real account database: insert and
// overwrite by client_uid, the owner decision with its hand-over, a second record without versions
// (what it leaves out stays), the contact values sealed for this device with their duplicate-check
// hashes, folder links and the notices for the local user.
#include "applier_fixture.hpp"

#include "models/member.hpp"
#include "sync/appliers/member.hpp"
#include "sync/member_payload.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using Kind = sync::ApplyOutcome::Kind;

json record(const std::string& client_uid, std::int64_t owner, json extra = json::object()) {
  json data = {{"client_uid", client_uid}, {"matchmaker_id", owner}, {"name", "张三"},
               {"updated_at", "2026-02-01 09:00:00"}};
  data.update(extra);
  return data;
}

std::vector<std::string> notices(db::Connection& conn) {
  auto st = conn.prepare("SELECT content FROM notifications ORDER BY id").value();
  std::vector<std::string> out;
  while (st.step().value()) out.push_back(st.get_text(0));
  return out;
}

TEST_F(AppliersTest, AClientFromTheSendersPayloadBuilderLandsWholeUnderAFreshLocalId) {
  models::Member m;
  m.id = 4711;  // the sender's row id never becomes ours
  m.matchmaker_id = kMe;
  m.client_uid = "c-new";
  m.name = "王芳";
  m.gender = "female";
  m.birth_date = "1995-05-05";
  m.height = 165;
  m.has_house = true;
  m.cert_phone = true;
  m.mate_preferences = R"({"age":"28-35"})";
  m.status = "服务中";
  m.created_at = "2026-01-01 08:00:00";
  m.updated_at = "2026-01-02 08:00:00";
  put_member("c-other", kMe);
  auto outcome = apply(event("member_created", sync::build_member_payload(m, sync::SensitivePublishDecision::old_format())));
  ASSERT_TRUE(outcome.is_applied()) << describe(outcome);
  auto st = conn.prepare("SELECT id, matchmaker_id, name, gender, birth_date, height, has_house, cert_phone, "
                         "mate_preferences, status, created_at, updated_at FROM members WHERE client_uid = 'c-new'")
                .value();
  ASSERT_TRUE(st.step().value());
  EXPECT_NE(st.get_int(0), 4711);
  EXPECT_EQ(st.get_int(1), kMe);
  EXPECT_EQ(st.get_text(2), "王芳");
  EXPECT_EQ(st.get_text(3), "female");
  EXPECT_EQ(st.get_text(4), "1995-05-05");
  EXPECT_EQ(st.get_int(5), 165);
  EXPECT_EQ(st.get_int(6), 1);
  EXPECT_EQ(st.get_int(7), 1);
  EXPECT_EQ(st.get_text(8), R"({"age":"28-35"})");
  EXPECT_EQ(st.get_text(9), "服务中");
  EXPECT_EQ(st.get_text(10), "2026-01-01 08:00:00");
  EXPECT_EQ(st.get_text(11), "2026-01-02 08:00:00");
  EXPECT_EQ(notices(conn), (std::vector<std::string>{"【客户转交】王主管 将客户「王芳」转交给了您"}));
}

TEST_F(AppliersTest, ASecondDeliveryChangesWhatItCarriesAndKeepsWhatItLeavesOut) {
  ASSERT_TRUE(apply(event("member_created", record("c-1", kMe,
                                                   {{"birth_date", "1990-01-01"}, {"status", "服务中"},
                                                    {"mate_preferences", "{\"x\":1}"}, {"sensitive_revision", 5}})))
                  .is_applied());
  const auto id = count("SELECT id FROM members WHERE client_uid = 'c-1'");
  const auto created = text("SELECT created_at FROM members WHERE id = " + std::to_string(id));
  // A later event without those fields and with a lower revision.
  ASSERT_TRUE(apply(event("member_created", record("c-1", kMe, {{"height", 170.0}, {"sensitive_revision", 2},
                                                                 {"created_at", "1999-01-01 00:00:00"}})))
                  .is_applied());
  EXPECT_EQ(count("SELECT COUNT(*) FROM members"), 1);
  EXPECT_EQ(count("SELECT id FROM members WHERE client_uid = 'c-1'"), id);
  // Keys the record leaves out keep their values; a float is no value.
  EXPECT_EQ(text("SELECT birth_date FROM members WHERE id = " + std::to_string(id)), "1990-01-01");
  EXPECT_EQ(text("SELECT height FROM members WHERE id = " + std::to_string(id)), std::nullopt);
  EXPECT_EQ(text("SELECT status FROM members WHERE id = " + std::to_string(id)), "服务中");
  EXPECT_EQ(text("SELECT mate_preferences FROM members WHERE id = " + std::to_string(id)), R"({"x":1})");
  EXPECT_EQ(count("SELECT sensitive_revision FROM members WHERE id = " + std::to_string(id)), 5);
  EXPECT_EQ(text("SELECT created_at FROM members WHERE id = " + std::to_string(id)), created);
}

// A peer's number that is no whole value of its column (a fraction, one past 64 bits, an
// exponent) counts as absent: the record lands with its other fields, never refused for it.
TEST_F(AppliersTest, APeersNumberThatIsNoWholeValueCountsAsAbsentAndTheRecordLands) {
  int n = 0;
  for (const json& height : {json(1.5), json::parse("9223372036854775808"), json::parse("1e30")}) {
    const std::string uid = "c-number-" + std::to_string(++n);
    auto outcome = apply(event("member_created", record(uid, kMe, {{"height", height}, {"weight", 55}})));
    ASSERT_TRUE(outcome.is_applied()) << height.dump() << describe(outcome);
    const auto where = " FROM members WHERE client_uid = '" + uid + "'";
    EXPECT_EQ(text("SELECT height" + where), std::nullopt) << height.dump();
    EXPECT_EQ(count("SELECT weight" + where), 55) << height.dump();
  }
}

// has_house, has_car and is_state_employee are answers that may still be open (待确认): a null
// lands as NULL and goes out again as null, a peer's false stays 0.
TEST_F(AppliersTest, OpenYesNoAnswersLandAsNullAndAPeersNoStaysNo) {
  models::Member m;
  m.matchmaker_id = kMe;
  m.client_uid = "c-open";
  m.name = "王芳";
  m.has_car = false;
  m.is_state_employee = true;
  m.updated_at = "2026-01-02 08:00:00";
  const json payload = sync::build_member_payload(m, sync::SensitivePublishDecision::old_format());
  ASSERT_TRUE(apply(event("member_created", payload)).is_applied());
  const std::string answers = "SELECT quote(has_house) || '|' || quote(has_car) || '|' || quote(is_state_employee) "
                              "FROM members WHERE client_uid = 'c-open'";
  EXPECT_EQ(text(answers), "NULL|0|1");
  const auto id = count("SELECT id FROM members WHERE client_uid = 'c-open'");
  const auto stored = models::read_member_by_id(conn, id).value();
  ASSERT_TRUE(stored.has_value());
  const json out = sync::build_member_payload(*stored, sync::SensitivePublishDecision::old_format());
  EXPECT_TRUE(out["has_house"].is_null());
  EXPECT_EQ(out["has_car"], false);
  EXPECT_EQ(out["is_state_employee"], true);

  // A later whole record from a device that stores only yes and no; then one that leaves the answer
  // open or unreadable for two keys and does not carry the third, which therefore stays as it was.
  ASSERT_TRUE(apply(event("member_created", record("c-open", kMe, {{"has_house", false}, {"has_car", true},
                                                                    {"is_state_employee", false},
                                                                    {"updated_at", "2026-01-03 08:00:00"}})))
                  .is_applied());
  EXPECT_EQ(text(answers), "0|1|0");
  ASSERT_TRUE(apply(event("member_created", record("c-open", kMe, {{"has_house", nullptr}, {"has_car", "yes"},
                                                                    {"updated_at", "2026-01-04 08:00:00"}})))
                  .is_applied());
  EXPECT_EQ(text(answers), "NULL|NULL|0");
}

TEST_F(AppliersTest, TheOwnerDecisionHandsOverOrRefuses) {
  // Held by the child that sends it, claimed for this account: a hand-over with its notice.
  put_member("c-hand", kChild, "小红");
  ASSERT_TRUE(apply(event("member_created", record("c-hand", kMe, {{"name", "小红"}}), kChild)).is_applied());
  EXPECT_EQ(count("SELECT matchmaker_id FROM members WHERE client_uid = 'c-hand'"), kMe);

  // Re-delivery from the row's owner claiming itself: overwritten, no hand-over notice.
  put_member("c-own", kChild, "小明", "2026-03-01 00:00:00");
  ASSERT_TRUE(apply(event("member_created", record("c-own", kChild, {{"name", "小明2"}}), kChild)).is_applied());
  EXPECT_EQ(text("SELECT name FROM members WHERE client_uid = 'c-own'"), "小明2");

  // Neither the sender nor the claimed owner holds it, or nobody does: a sender that is not this
  // account's superior is refused; the superior's word without a newer custody generation (from
  // before the client left) waits for the row to change holder. The row stays as it is.
  put_member("c-x", kChild);
  put_member("c-null", std::nullopt);
  const std::string refused_x = "[Security] member_created 声称客户 c-x 属于 10，而本机这一行属于 Some(20) —— 拒绝应用";
  EXPECT_EQ(apply(event("member_created", record("c-x", kMe), 30)), sync::ApplyOutcome::rejected(refused_x));
  const auto waits = apply(event("member_created", record("c-x", kMe)));
  EXPECT_EQ(waits.kind, Kind::AwaitingCustody) << describe(waits);
  EXPECT_EQ(waits.client_uid, "c-x");
  EXPECT_TRUE(waits.message.starts_with(refused_x)) << waits.message;
  EXPECT_EQ(apply(event("member_created", record("c-null", kMe), 30)),
            sync::ApplyOutcome::rejected(
                "[Security] member_created 声称客户 c-null 属于 10，而本机这一行属于 None —— 拒绝应用"));
  EXPECT_EQ(count("SELECT matchmaker_id FROM members WHERE client_uid = 'c-x'"), kChild);

  // Structural defects.
  json no_claim = record("c-y", kMe);
  no_claim["matchmaker_id"] = "10";
  EXPECT_EQ(apply(event("member_created", no_claim)),
            sync::ApplyOutcome::rejected("member_created 载荷缺 matchmaker_id：无法证明这个客户属于谁"));
  no_claim.erase("matchmaker_id");
  no_claim["matchmakerId"] = kMe;
  EXPECT_TRUE(apply(event("member_created", no_claim)).is_applied());
  EXPECT_EQ(apply(event("member_created", record("", kMe))).kind, Kind::Rejected);

  EXPECT_EQ(notices(conn), (std::vector<std::string>{"【客户转交】赵红娘 将客户「小红」转交给了您",
                                                     "【客户转交】王主管 将客户「张三」转交给了您"}));
}

TEST_F(AppliersTest, TheSuperiorMovesAClientBackWhoseRowNamesItsLastHolder) {
  // The client left this account at generation 2 (the custody change kept here) to the child.
  const std::int64_t id = put_member("c-back", kChild, "旧名");
  conn.execute(
          "INSERT INTO client_custody_changes (client_uid, backfill_version, previous_owner, new_owner, lamport, "
          "event_time, origin_id) VALUES ('c-back', 2, 10, 20, 5, '2026-01-01T00:00:00.000000000Z', 1)")
      .value();
  conn.execute(
          "INSERT INTO sync_record_versions (record_kind, record_uid, field_name, lamport, event_time, origin_id) "
          "VALUES ('member', 'c-back', 'name', 900, '2026-01-01T00:00:00.000000000Z', 10)")
      .value();
  struct Case {
    std::int64_t generation;
    Kind kind;
  };
  // Not newer than the change that took it away: an earlier word, which waits.
  for (const Case& c : {Case{1, Kind::AwaitingCustody}, Case{2, Kind::AwaitingCustody}}) {
    const auto outcome = apply(event("member_created", record("c-back", kMe, {{"backfill_version", c.generation}})));
    EXPECT_EQ(outcome.kind, c.kind) << c.generation << ": " << describe(outcome);
  }
  EXPECT_EQ(count("SELECT matchmaker_id FROM members WHERE client_uid = 'c-back'"), kChild);

  // A newer generation is the move: the row is written from the record, whatever this device kept
  // of its earlier custody (its own later version of the name included), and the user is told.
  const auto moved = apply(event("member_created", record("c-back", kMe, {{"name", "新名"}, {"backfill_version", 3}})));
  ASSERT_TRUE(moved.is_applied()) << describe(moved);
  EXPECT_EQ(text("SELECT matchmaker_id || '/' || name FROM members WHERE client_uid = 'c-back'"), "10/新名");
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE client_uid = 'c-back'"), 1);
  EXPECT_EQ(count("SELECT id FROM members WHERE client_uid = 'c-back'"), id);
  EXPECT_EQ(notices(conn), (std::vector<std::string>{"【客户转交】王主管 将客户「新名」转交给了您"}));

  // The child, which is not this account's superior, claiming it for this account is refused.
  put_member("c-other", kBoss);
  EXPECT_EQ(apply(event("member_created", record("c-other", kMe, {{"backfill_version", 9}}), kChild)).kind,
            Kind::Rejected);
}

TEST_F(AppliersTest, UpdatesOfAHeldClientNotifyOncePerUnreadText) {
  put_member("c-upd", kMe, "张三", "2026-02-01 09:00:00");
  // Same updated_at: written, no notice.
  ASSERT_TRUE(apply(event("member_created", record("c-upd", kMe))).is_applied());
  EXPECT_TRUE(notices(conn).empty());
  // Later: one notice; a further change adds none while it is unread.
  for (const char* at : {"2026-02-02 09:00:00", "2026-02-03 09:00:00"}) {
    ASSERT_TRUE(apply(event("member_created", record("c-upd", kMe, {{"updated_at", at}}))).is_applied());
  }
  EXPECT_EQ(notices(conn), (std::vector<std::string>{"【客户资料更新】王主管 更新了客户「张三」"}));
  conn.exec("UPDATE notifications SET is_read = 1").value();
  ASSERT_TRUE(apply(event("member_created", record("c-upd", kMe, {{"updated_at", "2026-02-04T01:00:00Z"}}))).is_applied());
  EXPECT_EQ(notices(conn).size(), 2u);

  // Events of this account itself, or about another account's client, notify nobody.
  ASSERT_TRUE(apply(event("member_created", record("c-self", kMe), kMe)).is_applied());
  ASSERT_TRUE(apply(event("member_created", record("c-kid", kChild), kChild)).is_applied());
  EXPECT_EQ(notices(conn).size(), 2u);

  // Without an identity the row is still written.
  clear_identity_cache();
  ASSERT_TRUE(apply(event("member_created", record("c-anon", kMe))).is_applied());
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE client_uid = 'c-anon'"), 1);
}

TEST_F(AppliersTest, PlaintextContactValuesAreSealedForThisDeviceWithTheirHashes) {
  json profile = {{"phone", "13812345678"}, {"wechat", "wx_zhang"}, {"hobby", "读书"}};
  auto outcome = apply(event("member_created", record("c-s", kMe, {{"extra_profile", profile.dump()},
                                                                    {"sensitive_fields_encoding", "plaintext_v2"},
                                                                    {"sensitive_revision", 1}})));
  ASSERT_TRUE(outcome.is_applied()) << describe(outcome);
  auto stored = json::parse(*text("SELECT extra_profile FROM members WHERE client_uid = 'c-s'"));
  EXPECT_EQ(stored["hobby"], "读书");
  EXPECT_NE(stored["phone"], "13812345678");
  EXPECT_EQ(decrypt_sensitive_value(stored["phone"].get<std::string>(), kMe).value(), "13812345678");
  const auto phone_hash = text("SELECT phone_hash FROM members WHERE client_uid = 'c-s'");
  ASSERT_TRUE(phone_hash.has_value());
  EXPECT_TRUE(text("SELECT wechat_hash FROM members WHERE client_uid = 'c-s'").has_value());

  // An update removing the phone under a newer revision clears its hash; the WeChat hash stays.
  json removed = {{"phone", ""}, {"wechat", "wx_zhang"}};
  outcome = apply(event("member_updated", {{"client_uid", "c-s"}, {"matchmaker_id", kMe},
                                           {"extra_profile", removed.dump()},
                                           {"sensitive_fields_encoding", "plaintext_v2"}, {"sensitive_revision", 2}}));
  ASSERT_TRUE(outcome.is_applied()) << describe(outcome);
  EXPECT_EQ(text("SELECT phone_hash FROM members WHERE client_uid = 'c-s'"), std::nullopt);
  EXPECT_TRUE(text("SELECT wechat_hash FROM members WHERE client_uid = 'c-s'").has_value());
  EXPECT_EQ(count("SELECT sensitive_revision FROM members WHERE client_uid = 'c-s'"), 2);
}

TEST_F(AppliersTest, UpdateChangesOnlyTheColumnsItCarries) {
  const auto id = put_member("c-u", kMe, "张三", "2026-01-01 10:00:00");
  conn.execute("UPDATE members SET height = 180, phone_hash = 'h-p', status = '服务中', sensitive_revision = 4 WHERE id = ?", id)
      .value();
  auto outcome = apply(event("member_updated", {{"client_uid", "c-u"}, {"matchmaker_id", kMe}, {"status", "已签约"},
                                                {"name", ""}, {"height", 170.0}, {"has_car", true},
                                                {"sensitive_revision", 1}}));
  ASSERT_TRUE(outcome.is_applied()) << describe(outcome);
  auto st = conn.prepare("SELECT status, name, height, has_car, updated_at, phone_hash, sensitive_revision FROM members "
                         "WHERE id = ?")
                .value();
  st.bind(1, id);
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.get_text(0), "已签约");
  EXPECT_EQ(st.get_text(1), "");  // only null and absent keep a value
  EXPECT_EQ(st.get_int(2), 180);
  EXPECT_EQ(st.get_int(3), 1);
  EXPECT_EQ(st.get_text(4), "2026-01-01 10:00:00");
  EXPECT_EQ(st.get_text(5), "h-p");
  EXPECT_EQ(st.get_int(6), 4);

  EXPECT_EQ(apply(event("member_updated", {{"client_uid", "c-none"}, {"matchmaker_id", kMe}})),
            sync::ApplyOutcome::failed("member_updated: no local row for client_uid=c-none — nothing to update"));
  EXPECT_EQ(apply(event("member_updated", {{"client_uid", "c-u"}, {"matchmaker_id", kChild}, {"status", "x"}})).kind,
            Kind::Rejected);
  EXPECT_EQ(text("SELECT status FROM members WHERE id = " + std::to_string(id)), "已签约");
}

TEST_F(AppliersTest, FolderLinksAreAddedOnceAndOnlyForCleanIds) {
  conn.exec("INSERT INTO folders (id, name) VALUES ('f1', '重点'), (' f2', '空格')").value();
  ASSERT_TRUE(apply(event("member_created", record("c-f", kMe, {{"folder_id", "f1"}}))).is_applied());
  ASSERT_TRUE(apply(event("member_created", record("c-f", kMe, {{"folder_id", "f1"}}))).is_applied());
  ASSERT_TRUE(apply(event("member_updated", {{"client_uid", "c-f"}, {"matchmaker_id", kMe}, {"folder_id", " f2"}})).is_applied());
  ASSERT_TRUE(apply(event("member_updated", {{"client_uid", "c-f"}, {"matchmaker_id", kMe}, {"folder_id", ""}})).is_applied());
  EXPECT_EQ(count("SELECT COUNT(*) FROM member_folders"), 1);
}

// Folders are each device's own: a peer's folder this device lacks links nothing, and the record
// itself still lands, on creation and on an update.
TEST_F(AppliersTest, AFolderThisDeviceLacksLinksNothingAndTheRecordStillApplies) {
  auto created = apply(event("member_created", record("c-g", kMe, {{"folder_id", "f-elsewhere"}})));
  ASSERT_TRUE(created.is_applied()) << describe(created);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE client_uid = 'c-g'"), 1);
  auto updated = apply(event("member_updated", {{"client_uid", "c-g"}, {"matchmaker_id", kMe}, {"status", "已签约"},
                                                {"folder_id", "f-elsewhere"}}));
  ASSERT_TRUE(updated.is_applied()) << describe(updated);
  EXPECT_EQ(text("SELECT status FROM members WHERE client_uid = 'c-g'"), "已签约");
  EXPECT_EQ(count("SELECT COUNT(*) FROM member_folders"), 0);
}

TEST_F(AppliersTest, AContactValueThatCannotBeSealedYetWaitsForTheKey) {
  put_member("c-k", kMe, "张三");
  const auto update = event("member_updated", {{"client_uid", "c-k"}, {"matchmaker_id", kMe}, {"status", "已签约"},
                                               {"extra_profile", R"({"phone":"13912345678"})"},
                                               {"sensitive_fields_encoding", "plaintext_v2"}, {"sensitive_revision", 1}});
  // No cloud salt, and a data folder holding a sealed database but no master key: the phone
  // cannot be sealed until the key comes back.
  unbind_salt_account();
  {
    TempDir other;
    std::filesystem::create_directories(other.path() / "pb_data");
    write_file(other.path() / "pb_data" / "matchmaker_1.db.enc", "sealed");
    ScopedEnv xdg{"XDG_DATA_HOME", other.path().string()};
    crypto::key_custody().set_crypto_data_dir(other.path());
    const auto waiting = apply(update);
    EXPECT_EQ(waiting.kind, Kind::AwaitingKey) << describe(waiting);
    EXPECT_EQ(text("SELECT status FROM members WHERE client_uid = 'c-k'"), "待审核");
    EXPECT_EQ(count("SELECT COUNT(*) FROM applied_sync_events"), 0);
  }

  // Keys back: the same event applies in a later pull.
  crypto::key_custody().set_crypto_data_dir(db.data_dir());
  bind_salt_account(kMe);
  std::array<std::uint8_t, 32> salt;
  salt.fill(0x3c);
  ASSERT_TRUE(store_cached_salt(crypto::Key32(salt), SaltClock::now() + std::chrono::hours(24)));
  auto outcome = apply(update);
  ASSERT_TRUE(outcome.is_applied()) << describe(outcome);
  EXPECT_EQ(text("SELECT status FROM members WHERE client_uid = 'c-k'"), "已签约");
}

TEST(IncomingNewer, ComparesInstantsInOneFormAndOtherwiseAssumesNewer) {
  struct Case {
    std::optional<std::string> incoming, local;
    bool newer;
  };
  const Case cases[] = {
      {std::nullopt, "2026-01-01 00:00:00", true},
      {"2026-01-01 00:00:00", "2026-01-01 00:00:00", false},
      {"2026-01-01T10:00:00+02:00", "2026-01-01T09:00:00Z", false},
      {"2026-01-01T10:00:00Z", "2026-01-01T09:00:00+00:00", true},
      {"2026-01-01 08:00:00", "2026-01-01 09:00:00", false},
      {"2026-01-01 08:00:00", "2026-01-01T09:00:00Z", true},  // different forms
      {"garbage", "2026-01-01 09:00:00", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sync::is_incoming_newer(c.incoming, c.local), c.newer)
        << c.incoming.value_or("none") << " vs " << c.local.value_or("none");
  }
}

}  // namespace
}  // namespace corvalen::test
