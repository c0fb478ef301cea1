// migrate_to_cloud_salt through the dispatcher on fixture databases: legacy values under both older
// keys, plain and odd values, batches of ten owners, a failure part-way and the resumed run, and the
// refused second run.
#include <gtest/gtest.h>

#include "commands/cloud_salt/migration.hpp"
#include "domain/salt.hpp"
#include "support/account_db.hpp"
#include "support/cloud_session.hpp"
#include "support/ipc.hpp"
#include "support/isolated_home.hpp"
#include "keys/field_crypto.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using test::invoke;

// The same 32 bytes go into the cached salt that the migration uses and into cloud_salt(), so the
// keys derived in open_current match those the migration wrote with.
const crypto::Bytes kSaltBytes(32, 0x5A);

// Each test stores profiles with add_member, runs the real command through migrate(), then reads
// the database back over fresh connections. SetUp logs in as the admin and caches a salt, so a
// test that wants a refusal has to take one of these away.
class CloudSaltMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session.login(app, session.tenant.admin);
    bind_salt_account(session.tenant.admin.matcher_db_id);
    // The expiry is set an hour ahead on SaltClock, so the salt does not run out during a test.
    ASSERT_TRUE(store_cached_salt(crypto::Key32(kSaltBytes), SaltClock::now() + std::chrono::hours(1)));
  }
  void TearDown() override { unbind_salt_account(); }

  static crypto::CloudSalt cloud_salt() {
    crypto::CloudSalt s;
    std::copy(kSaltBytes.begin(), kSaltBytes.end(), s.begin());
    return s;
  }
  // A value as the older code wrote it: under the label key of the owner (600,000 or 100,000 rounds).
  static std::string legacy(std::int64_t owner, const std::string& plain, bool older = false) {
    auto key = older ? crypto::derive_legacy_field_key(owner)
                     : crypto::derive_field_key_cached(crypto::label_salt_material(owner), crypto::kFieldKeyIterations);
    EXPECT_TRUE(key);
    return *crypto::encrypt_to_base64(*key, crypto::as_bytes(plain));
  }
  // A failed decryption comes back as marker text instead of failing the test, so a caller can
  // also assert that a value has not been migrated yet.
  static std::string open_current(std::int64_t owner, const std::string& value) {
    auto key = crypto::derive_member_field_key(owner, cloud_salt());
    auto plain = crypto::decrypt_from_base64(value, *key);
    return plain ? *plain : "(does not open: " + plain.error().to_string() + ")";
  }
  // INSERT OR IGNORE lets several members share one owner. A profile given as a JSON string is
  // stored as its raw text, without added quotes.
  std::int64_t add_member(std::int64_t owner, const json& profile) {
    auto c = account.connect();
    (void)c.execute("INSERT OR IGNORE INTO matchmakers (id, name) VALUES (?, ?)", owner, fmt::format("红娘{}", owner));
    EXPECT_TRUE(c.execute("INSERT INTO members (matchmaker_id, name, extra_profile) VALUES (?, '客户', ?)", owner,
                          profile.is_string() ? profile.get<std::string>() : profile.dump()));
    return c.last_insert_rowid();
  }
  json profile_of(std::int64_t member) {
    auto c = account.connect();
    return json::parse(**c.query_text("SELECT extra_profile FROM members WHERE id = ?", member));
  }
  // Each entry is the event type, a space and the payload, in insertion order.
  std::vector<std::string> audit_types() {
    auto c = account.connect();
    auto st = c.prepare("SELECT event_type, payload FROM audit_log WHERE event_type LIKE 'salt.migration.%' ORDER BY rowid");
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->get_text(0) + " " + st->get_text(1));
    return out;
  }
  bool tracking_table_exists() {
    auto c = account.connect();
    return **c.query_int("SELECT count(*) FROM sqlite_master WHERE name = 'migration_fields'") == 1;
  }
  test::IpcReply migrate() { return invoke(app, "migrate_to_cloud_salt"); }

  // Members are built in this order and destroyed in reverse: the isolated home exists before the
  // session and the app and outlives them, and account comes last because it takes app.
  test::IsolatedHome outer_home;
  test::CloudSession session;
  test::TestApp app;
  test::AccountDb account{app, session.tenant.admin.matcher_db_id};
};

TEST_F(CloudSaltMigrationTest, AnEmptyDatabaseIsMarkedAndASecondRunIsRefused) {
  auto r = migrate();
  ASSERT_TRUE(r.ok) << r.value;
  // The raw reply text is compared, so key order counts here; the audit payload below has its keys
  // in alphabetical order instead.
  EXPECT_EQ(r.wire, R"({"totalMembers":0,"migratedFields":0,"batches":0})");
  EXPECT_FALSE(tracking_table_exists());
  EXPECT_EQ(invoke(app, "get_settings").value["cloudSaltMigrated"], true);
  EXPECT_EQ(audit_types(), (std::vector<std::string>{
                               "salt.migration.start {}",
                               R"(salt.migration.complete {"batches":0,"migrated_fields":0,"total_members":0})"}));

  auto again = migrate();
  EXPECT_EQ(again.value, (json{{"error", "UNKNOWN_ERROR"},
                               {"message", "错误: 已经完成 cloud_salt 迁移，无需重复操作"},
                               {"reason", "cloud_salt_already_migrated"}}));
  EXPECT_EQ(audit_types().size(), 2u);  // not even a start event
}

TEST_F(CloudSaltMigrationTest, LegacyValuesMoveToTheMemberKeyAndOthersStayAsTheyAre) {
  const std::int64_t owner = 31;
  const auto wechat = legacy(owner, "wx-李");
  const auto qq = legacy(owner, "10001", true);
  // Encrypting an empty text still gives a non-empty ciphertext, so this field counts as migrated,
  // unlike the bare empty string in the odd profile below.
  const auto empty_plain = legacy(owner, "");
  auto member = add_member(owner, {{"phone", "13800138000"}, {"wechat", wechat}, {"qq", qq},
                                   {"otherSocialMedia", empty_plain}, {"hobby", "爬山"}});
  // A number, a null, an object and an empty string: none of them is rewritten, counted or warned
  // about.
  auto odd = add_member(owner, {{"phone", 12345}, {"wechat", nullptr}, {"qq", {{"x", 1}}}, {"otherSocialMedia", ""}});
  add_member(owner, json::object());
  const auto untouched_odd = profile_of(odd);

  log::Capture capture;
  auto r = migrate();
  ASSERT_TRUE(r.ok) << r.value;
  // totalMembers counts owners, so three member rows under owner 31 give 1. The three fields are
  // wechat, qq and otherSocialMedia.
  EXPECT_EQ(r.wire, R"({"totalMembers":1,"migratedFields":3,"batches":1})");
  auto p = profile_of(member);
  EXPECT_EQ(p["phone"], "13800138000");
  EXPECT_EQ(open_current(owner, p["wechat"]), "wx-李");
  EXPECT_EQ(open_current(owner, p["qq"]), "10001");
  // An empty plaintext is written back as a bare empty string, not as a new ciphertext.
  EXPECT_EQ(p["otherSocialMedia"], "");
  EXPECT_EQ(p["hobby"], "爬山");
  EXPECT_EQ(profile_of(odd), untouched_odd);

  std::vector<std::string> warnings;
  for (const auto& l : capture.lines())
    if (l.find("[WARN]") != std::string::npos) warnings.push_back(l);
  // Only the plain-text phone warns, as it is a non-empty string that does not open under the old
  // keys.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(fmt::format("[迁移] 字段 {}.phone 跳过（可能已是新格式）: 加密错误: 旧密钥严格解密失败 "
                                         "(非有效旧格式密文): ",
                                         member)),
            std::string::npos)
      << warnings[0];
  EXPECT_TRUE(capture.contains("[INFO] [迁移] 批次 1 完成，迁移 3 个字段"));
}

TEST_F(CloudSaltMigrationTest, TwentyThreeOwnersMakeThreeBatches) {
  std::vector<std::int64_t> members;
  for (std::int64_t owner = 101; owner <= 123; ++owner) {
    // Only owners 110 and 120 get a legacy value, hence two migrated fields; 23 owners split into
    // batches of 10, 10 and 3.
    members.push_back(add_member(owner, owner % 10 == 0 ? json{{"wechat", legacy(owner, "wx")}} : json::object()));
  }
  add_member(101, json::object());  // a second member does not count as an owner
  log::Capture capture;
  auto r = migrate();
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.wire, R"({"totalMembers":23,"migratedFields":2,"batches":3})");
  EXPECT_TRUE(capture.contains("[迁移] 批次 3 完成"));
  EXPECT_FALSE(capture.contains("[迁移] 批次 4"));
  // Index 9 is owner 110, since the list starts at 101.
  EXPECT_EQ(open_current(110, profile_of(members[9])["wechat"]), "wx");
}

TEST_F(CloudSaltMigrationTest, AFailurePartWayKeepsEarlierBatchesAndTheNextRunSkipsThem) {
  // Owners come in the order the database gives; the member of the eleventh owner is unreadable.
  std::map<std::int64_t, std::int64_t> member_of;
  for (std::int64_t owner = 201; owner <= 212; ++owner) {
    member_of[owner] = add_member(owner, {{"phone", "13900000000"}, {"wechat", legacy(owner, "w" + std::to_string(owner))}});
  }
  std::vector<std::int64_t> order;
  {
    // DISTINCT without ORDER BY promises no order, so the test reads the order instead of assuming
    // 201 to 212.
    auto c = account.connect();
    auto st = c.prepare("SELECT DISTINCT matchmaker_id FROM members WHERE matchmaker_id IS NOT NULL");
    while (*st->step()) order.push_back(st->get_int(0));
  }
  ASSERT_EQ(order.size(), 12u);
  // Index 10 is the first owner of the second batch, so ten owners are complete before the
  // failure.
  const std::int64_t broken_owner = order[10];
  const std::int64_t broken = member_of[broken_owner];
  // Saved before the damage, because profile_of could not parse the broken text.
  const auto saved = profile_of(broken).dump();
  {
    auto c = account.connect();
    // 1e999 is well-formed JSON but overflows a double, so the parser rejects it.
    ASSERT_TRUE(c.execute("UPDATE members SET extra_profile = '{\"n\":1e999}' WHERE id = ?", broken));
  }
  auto failed = migrate();
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["error"], "UNKNOWN_ERROR");
  EXPECT_EQ(failed.value["message"].get<std::string>().rfind(fmt::format("错误: 解析 extra_profile 失败 (id={}): ", broken), 0), 0u)
      << failed.value;
  EXPECT_FALSE(invoke(app, "get_settings").value["cloudSaltMigrated"]);
  EXPECT_TRUE(tracking_table_exists());
  EXPECT_EQ(open_current(order[0], profile_of(member_of[order[0]])["wechat"]), "w" + std::to_string(order[0]));
  // The last owner shares the failed batch, so its value must still be under the old key.
  EXPECT_NE(open_current(order[11], profile_of(member_of[order[11]])["wechat"]).rfind("(does not open", 0), std::string::npos);
  {
    // Ten finished members with phone and wechat each give 20 rows; the failed batch leaves none
    // marked done.
    auto c = account.connect();
    // Both text fields of each rewritten member are recorded, the skipped phone too.
    EXPECT_EQ(**c.query_int("SELECT count(*) FROM migration_fields WHERE status = 'done'"), 20);
    ASSERT_TRUE(c.execute("UPDATE members SET extra_profile = ? WHERE id = ?", saved, broken));
  }

  log::Capture capture;
  auto resumed = migrate();
  ASSERT_TRUE(resumed.ok) << resumed.value;
  // The totals still cover all 12 owners and both batches, but only the wechat values of the last
  // two owners are migrated in this run.
  EXPECT_EQ(resumed.wire, R"({"totalMembers":12,"migratedFields":2,"batches":2})");
  EXPECT_TRUE(capture.contains("[迁移] 批次 1 完成，迁移 0 个字段"));
  EXPECT_TRUE(capture.contains("[迁移] 批次 2 完成，迁移 2 个字段"));
  for (std::size_t i = 0; i < 10; ++i) {  // recorded fields are not even tried again
    EXPECT_FALSE(capture.contains(fmt::format("字段 {}.phone", member_of[order[i]])));
  }
  for (auto [owner, member] : member_of) {
    EXPECT_EQ(open_current(owner, profile_of(member)["wechat"]), "w" + std::to_string(owner));
  }
  // The tracking table outlives a failed run and is gone once a run completes.
  EXPECT_FALSE(tracking_table_exists());
  auto types = audit_types();
  EXPECT_EQ(std::count_if(types.begin(), types.end(), [](auto& t) { return t.starts_with("salt.migration.start"); }), 2);
}

TEST_F(CloudSaltMigrationTest, TheGatesComeBeforeAnyWork) {
  add_member(5, {{"wechat", legacy(5, "wx")}});
  {
    auto c = account.connect();
    // The row's presence is what refuses the run: even the value 'false' counts as already
    // migrated.
    ASSERT_TRUE(c.exec("INSERT INTO settings (key, value) VALUES ('cloud_salt_migrated', 'false')"));
  }
  EXPECT_EQ(migrate().value["message"], "错误: 已经完成 cloud_salt 迁移，无需重复操作");
  {
    auto c = account.connect();
    ASSERT_TRUE(c.exec("DELETE FROM settings WHERE key = 'cloud_salt_migrated'"));
  }
  // With the marker row gone, the missing salt is the next gate, and it stops the run before the
  // tracking table is created.
  ASSERT_TRUE(clear_cached_salt());
  auto no_salt = migrate();
  EXPECT_FALSE(no_salt.ok);
  EXPECT_EQ(no_salt.value["error"], "UNKNOWN_ERROR");
  EXPECT_FALSE(tracking_table_exists());

  session.login(app, session.tenant.staff[0]);
  // The salt is still missing here, so the permission message shows that the role is checked
  // before the salt.
  EXPECT_EQ(migrate().value["message"], "错误: 权限不足：操作 '执行密钥迁移' 需要管理员权限，当前角色为 Staff");
  // None of the three refusals wrote a start event.
  EXPECT_TRUE(audit_types().empty());
}

}  // namespace
}  // namespace corvalen
