// Received member records that name their edit's fields with versions ("edit_versions"), merged
// field by field on a real account database: concurrent edits of different fields both survive,
// the same field is decided by the one order of versions with a conflict row, a contact change
// travels whatever the revision says and is not taken back by an edit of other fields, and a
// delayed older edit does not overwrite a newer one.
#include "applier_fixture.hpp"

#include "sync/member_payload.hpp"
#include "sync/member_versions.hpp"
#include "sync/record_versions.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using sync::RecordVersion;

constexpr const char* kUid = "c-merge";
const RecordVersion kCreated{1, "2026-03-01T01:00:00.000000000Z", kMe};

class MemberVersionsTest : public AppliersTest {
 protected:
  void SetUp() override {
    AppliersTest::SetUp();
    // The client as its owner (this account) created it, known here with every field at kCreated.
    models::Member m;
    m.matchmaker_id = kMe;
    m.client_uid = kUid;
    m.name = "林小雨";
    m.gender = "female";
    m.status = "服务中";
    m.created_at = "2026-03-01 09:00:00";
    m.updated_at = "2026-03-01 09:00:00";
    m.extra_profile = json{{"occupation", "教师"}, {"matchmakerNote", "初次面谈"}, {"phone", "13600000001"}}.dump();
    base = m;
    json created = payload(m, true);
    sync::EditGroup all{kCreated, {}};
    for (const auto& field : sync::member_field_names(sync::member_fields_of(created))) all.fields.push_back({field, {}});
    created[std::string(sync::kEditVersionsKey)] = sync::edit_versions_json({all});
    ASSERT_TRUE(apply(event("member_created", created, kMe)).is_applied());
    ASSERT_EQ(phone(), "13600000001");
  }

  // The payload a device sends for `m`: contact values in the clear with the plaintext marker.
  static json payload(const models::Member& m, bool plaintext, std::int64_t revision = 1) {
    models::SensitivePublishDecision decision;
    if (plaintext) {
      decision.kind = models::SensitivePublishDecision::Kind::PlaintextV2;
      decision.sensitive_revision = revision;
    }
    return sync::build_member_payload(m, decision);
  }
  // An edit of `fields` at `version`, each replacing `base` on the sender.
  static json edit(json data, const RecordVersion& version, const std::vector<std::string>& fields,
                   const RecordVersion& base = kCreated) {
    sync::EditGroup group{version, {}};
    for (const auto& field : fields) group.fields.push_back({field, base});
    data[std::string(sync::kEditVersionsKey)] = sync::edit_versions_json({group});
    return data;
  }
  // A local edit of this device: the row changed and its versions stored as the member commands do.
  void local_edit(const std::string& column_sql, const std::vector<std::string>& fields) {
    conn.execute("UPDATE members SET " + column_sql + " WHERE client_uid = ?", std::string(kUid)).value();
    ASSERT_TRUE(sync::record_member_edit(conn, kUid, fields, kMe));
  }
  models::Member with_extra(json extra) const {
    models::Member m = base;
    json profile = json::parse(*base.extra_profile);
    profile.update(extra);
    m.extra_profile = profile.dump();
    return m;
  }

  std::optional<std::string> extra(const std::string& key) {
    return text("SELECT json_extract(extra_profile, '$." + key + "') FROM members WHERE client_uid = 'c-merge'");
  }
  std::string phone() {
    auto stored = extra("phone");
    if (!stored) return "<none>";
    auto plain = decrypt_sensitive_value(*stored, kMe);
    return plain ? *plain : "<unreadable>";
  }
  std::vector<std::string> conflicts() {
    auto st = conn.prepare("SELECT field_name || ' ' || resolution || ' ' || event_id || ' ' || record_kind FROM "
                           "sync_conflict_log WHERE record_uid = 'c-merge' ORDER BY field_name")
                  .value();
    std::vector<std::string> out;
    while (st.step().value()) out.push_back(st.get_text(0));
    return out;
  }

  models::Member base;
};

TEST_F(MemberVersionsTest, ConcurrentEditsOfDifferentFieldsBothSurvive) {
  // The owner (here) changes the occupation and the phone ...
  local_edit("extra_profile = json_set(extra_profile, '$.occupation', '律师', '$.phone', '" +
                 *encrypt_sensitive_value("13900000002", kMe) + "'), sensitive_revision = 2",
             {"x.occupation", "x.tel"});
  // ... while the administrator, who had only the created record, changes the note and the status
  // and sends the whole record again, its old occupation and phone included, revision raised.
  models::Member theirs = with_extra({{"matchmakerNote", "家长已沟通"}});
  theirs.status = "暂停";
  auto e = event("member_created", edit(payload(theirs, true, 2), {40, "2026-03-01T01:00:05Z", kBoss},
                                        {"status", "x.matchmakerNote"}));
  ASSERT_TRUE(apply(e).is_applied());

  EXPECT_EQ(text("SELECT status FROM members WHERE client_uid = 'c-merge'"), "暂停");
  EXPECT_EQ(extra("matchmakerNote"), "家长已沟通");
  EXPECT_EQ(extra("occupation"), "律师");
  EXPECT_EQ(phone(), "13900000002");
  EXPECT_TRUE(conflicts().empty());
  // The administrator's edit is this device's newest version now, and the next local edit is
  // ordered after it (a device that only receives must not lose every later race).
  EXPECT_EQ(sync::load_record_version(conn, sync::RecordKind::Member, kUid, "status")->value().lamport, 40);
  EXPECT_GT(sync::next_local_version(conn, kMe)->lamport, 40);

  // The same edit again (a replay under another id) changes nothing and logs nothing.
  e.event_id = "replayed";
  ASSERT_TRUE(apply(e).is_applied());
  EXPECT_TRUE(conflicts().empty());
}

TEST_F(MemberVersionsTest, TheSameFieldIsDecidedByClockThenTimeThenOriginWithAConflictRow) {
  struct Case {
    const char* label;
    RecordVersion local;
    RecordVersion incoming;
    bool incoming_wins;
  };
  const std::vector<Case> cases = {
      {"higher clock", {5, "2026-03-01T01:00:09.000000000Z", kMe}, {6, "2026-03-01T01:00:01Z", kBoss}, true},
      {"lower clock", {5, "2026-03-01T01:00:01.000000000Z", kMe}, {4, "2026-03-01T01:00:09Z", kBoss}, false},
      {"same clock, later", {5, "2026-03-01T01:00:01.000000000Z", kMe}, {5, "2026-03-01T09:00:02+08:00", kBoss}, true},
      {"same clock, earlier", {5, "2026-03-01T01:00:01.500000000Z", kMe}, {5, "2026-03-01T01:00:01.4Z", kBoss}, false},
      {"same clock and time, origin", {5, "2026-03-01T01:00:01.000000000Z", kMe}, {5, "2026-03-01T01:00:01Z", kBoss},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    conn.execute("DELETE FROM sync_conflict_log").value();
    conn.execute("UPDATE members SET status = '本机' WHERE client_uid = ?", std::string(kUid)).value();
    conn.execute("DELETE FROM sync_record_versions WHERE field_name = 'status'").value();
    ASSERT_TRUE(*sync::store_record_version(conn, sync::RecordKind::Member, kUid, "status", c.local));

    models::Member theirs = base;
    theirs.status = "对方";
    auto e = event("member_created", edit(payload(theirs, true), c.incoming, {"status"}));
    e.event_id = "e-" + std::to_string(++n);
    ASSERT_TRUE(apply(e).is_applied());

    EXPECT_EQ(text("SELECT status FROM members WHERE client_uid = 'c-merge'"), c.incoming_wins ? "对方" : "本机");
    EXPECT_EQ(conflicts(), (std::vector<std::string>{std::string("status ") +
                                                     (c.incoming_wins ? "incoming_wins " : "local_wins ") + e.event_id +
                                                     " member"}));
    auto kept = sync::load_record_version(conn, sync::RecordKind::Member, kUid, "status")->value();
    EXPECT_EQ(kept, c.incoming_wins ? *sync::version_from_json(sync::version_json(c.incoming)) : c.local);
  }

  // A win over a version the sender had seen is an ordinary update, not a conflict.
  conn.execute("DELETE FROM sync_conflict_log").value();
  models::Member theirs = base;
  theirs.status = "已脱单";
  json later = payload(theirs, true);
  sync::EditGroup group{{90, "2026-03-01T02:00:00Z", kBoss}, {{"status", sync::load_record_version(
                                                                            conn, sync::RecordKind::Member, kUid,
                                                                            "status")
                                                                            ->value()}}};
  later[std::string(sync::kEditVersionsKey)] = sync::edit_versions_json({group});
  ASSERT_TRUE(apply(event("member_created", later)).is_applied());
  EXPECT_EQ(text("SELECT status FROM members WHERE client_uid = 'c-merge'"), "已脱单");
  EXPECT_TRUE(conflicts().empty());
}

TEST_F(MemberVersionsTest, AContactChangeTravelsInBothFormsAndAnEditOfOtherFieldsNeverTakesItBack) {
  // The owner's new phone in the clear, with the same revision this device holds: the revision
  // gate alone would keep the old number.
  auto tel = event("member_created", edit(payload(with_extra({{"phone", "13900000002"}}), true, 1),
                                          {10, "2026-03-01T01:00:05Z", kBoss}, {"x.tel"}));
  ASSERT_TRUE(apply(tel).is_applied());
  EXPECT_EQ(phone(), "13900000002");
  auto new_hash = text("SELECT phone_hash FROM members WHERE client_uid = 'c-merge'");
  EXPECT_EQ(new_hash, contact_dedup_hash("phone", SensitiveFieldChange::changed("13900000002"), std::nullopt, kMe));

  // The sender's stored form (sealed, no plaintext marker): taken as it came, hash from its text.
  auto sealed = *encrypt_sensitive_value("13900000003", kMe);
  auto stored = event("member_created", edit(payload(with_extra({{"phone", sealed}}), false),
                                             {11, "2026-03-01T01:00:06Z", kBoss}, {"x.tel"},
                                             *sync::version_from_json(sync::version_json({10, "2026-03-01T01:00:05Z", kBoss}))));
  ASSERT_TRUE(apply(stored).is_applied());
  EXPECT_EQ(phone(), "13900000003");
  EXPECT_EQ(text("SELECT phone_hash FROM members WHERE client_uid = 'c-merge'"),
            contact_dedup_hash("phone", SensitiveFieldChange::changed("13900000003"), std::nullopt, kMe));

  // Then an edit of the note whose record still carries the first phone, with a higher revision:
  // the phone stays, the note changes.
  auto note = event("member_created",
                    edit(payload(with_extra({{"matchmakerNote", "改期"}}), true, 9), {12, "2026-03-01T01:00:07Z", kBoss},
                         {"x.matchmakerNote"}));
  ASSERT_TRUE(apply(note).is_applied());
  EXPECT_EQ(extra("matchmakerNote"), "改期");
  EXPECT_EQ(phone(), "13900000003");
  EXPECT_TRUE(conflicts().empty());
}

TEST_F(MemberVersionsTest, ADelayedOlderEditDoesNotOverwriteANewerOneAlreadyApplied) {
  // Two edits of the note by the administrator: value 1, then value 2; the first waited in the
  // sender's queue and arrives last, with the version it was made with.
  auto first = event("member_created", edit(payload(with_extra({{"matchmakerNote", "值1"}}), true),
                                            {20, "2026-03-01T01:00:00Z", kBoss}, {"x.matchmakerNote"}));
  auto second = event("member_created", edit(payload(with_extra({{"matchmakerNote", "值2"}}), true),
                                             {21, "2026-03-01T01:01:00Z", kBoss}, {"x.matchmakerNote"}));
  ASSERT_TRUE(apply(second).is_applied());
  ASSERT_TRUE(apply(first).is_applied());
  EXPECT_EQ(extra("matchmakerNote"), "值2");
  EXPECT_EQ(conflicts(), (std::vector<std::string>{"x.matchmakerNote local_wins " + first.event_id + " member"}));

  // A peer that keeps no versions: the field it changed since its last record is ordered by its
  // event's clock, below the note's version first (and the same value again is no change), then
  // above it.
  auto unversioned = event("member_created", payload(with_extra({{"matchmakerNote", "旧设备"}}), true));
  unversioned.lamport_clock = 19;
  ASSERT_TRUE(apply(unversioned).is_applied());
  EXPECT_EQ(extra("matchmakerNote"), "值2");
  unversioned.event_id += "-again";
  unversioned.lamport_clock = 22;
  ASSERT_TRUE(apply(unversioned).is_applied());
  EXPECT_EQ(extra("matchmakerNote"), "值2");
  auto later = event("member_created", payload(with_extra({{"matchmakerNote", "旧设备改过"}}), true));
  later.lamport_clock = 22;
  ASSERT_TRUE(apply(later).is_applied());
  EXPECT_EQ(extra("matchmakerNote"), "旧设备改过");
}

TEST_F(MemberVersionsTest, ARecordSentAgainTakesOnlyWhatIsNewerAndRecordsNoConflict) {
  // Here the status was changed after the sender's copy; the sender's note is newer than ours.
  local_edit("status = '暂停'", {"status"});
  const RecordVersion older{1, "2026-03-01T01:00:00Z", kMe};
  const RecordVersion newer{50, "2026-03-01T02:00:00Z", kBoss};
  models::Member theirs = with_extra({{"matchmakerNote", "补发的备注"}});
  json resent = payload(theirs, true);
  // As a backfill or a republish sends it: every field at the version its sender holds.
  resent[std::string(sync::kEditVersionsKey)] = sync::edit_versions_json(
      {{older, {{"status", older}}}, {newer, {{"x.matchmakerNote", newer}}}});
  ASSERT_TRUE(apply(event("member_created", resent)).is_applied());
  EXPECT_EQ(text("SELECT status FROM members WHERE client_uid = 'c-merge'"), "暂停");
  EXPECT_EQ(extra("matchmakerNote"), "补发的备注");
  EXPECT_TRUE(conflicts().empty());

  // What this device restates of its own copy: each field at its version, based on itself.
  auto restated = sync::restated_member_versions(conn, kUid);
  ASSERT_TRUE(restated);
  std::size_t fields = 0;
  for (const auto& group : *restated) {
    for (const auto& edit : group.fields) {
      EXPECT_EQ(edit.base, group.version) << edit.field;
      EXPECT_EQ(sync::load_record_version(conn, sync::RecordKind::Member, kUid, edit.field)->value(), group.version);
      ++fields;
    }
  }
  EXPECT_EQ(fields, sync::load_record_versions(conn, sync::RecordKind::Member, kUid)->size() - 1);  // all but ""
}

// A number a peer sends written its own way is kept as written and indexed as here: the hashes
// are never sent, each device makes them.
TEST_F(MemberVersionsTest, AReceivedPhoneIsIndexedAsItsNormalizedNumber) {
  auto tel = event("member_created", edit(payload(with_extra({{"phone", "+86 139-0000-0002"}}), true, 1),
                                          {10, "2026-03-01T01:00:05Z", kBoss}, {"x.tel"}));
  ASSERT_TRUE(apply(tel).is_applied());
  EXPECT_EQ(phone(), "+86 139-0000-0002");
  EXPECT_EQ(text("SELECT phone_hash FROM members WHERE client_uid = 'c-merge'"),
            contact_hash("phone", "13900000002", kMe).value());
}

}  // namespace
}  // namespace corvalen::test
