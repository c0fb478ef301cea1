// One phone number written in several ways is one number to the duplicate checks of the form and
// of the import and to the hall's search, while the stored value stays as typed; a database whose
// phone hashes were made from the numbers as typed gets them recomputed at login. Through the
// dispatcher against a logged-in account database.
#include <array>
#include <string>

#include "clients_fixture.hpp"
#include "commands/cloud_salt/salt_disk_cache.hpp"
#include "commands/db_lifecycle/repairs.hpp"
#include "domain/pepper.hpp"
#include "platform/paths.hpp"
#include "support/eventually.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

const std::array<std::string, 5> kForms = {"+86 138 0013 8000", "138-0013-8000", "(138)0013 8000", "0086 13800138000",
                                           "13800138000"};

class PhoneForms : public test::Agency {
 protected:
  std::int64_t owner() const { return admin().matcher_db_id; }
  // Until the recompute that a login starts in the background has noted its end.
  void recomputed() {
    ASSERT_TRUE(test::eventually(
        [&] { return text("SELECT value FROM settings WHERE key = ?", kPhoneHashesNormalizedKey) == "1"; },
        std::chrono::seconds(60)));
  }
  std::int64_t found_by(const std::string& keyword) {
    auto r = call("get_members", {{"filter", {{"keyword", keyword}}}, {"matchmakerId", owner()}});
    EXPECT_TRUE(r.ok) << r.wire;
    return r.ok ? r.value["total"].get<std::int64_t>() : -1;
  }
};

TEST_F(PhoneForms, EveryFormOfAStoredNumberIsADuplicateToTheFormAndTheSearchFindsItByEach) {
  login_admin();
  const auto id = add(owner(), {{"name", "陈小姐"}, {"phone", kForms[0]}});
  ASSERT_GT(id, 0);
  EXPECT_EQ(decrypt_sensitive_value(extra_profile(id)["phone"].get<std::string>(), owner()).value(), kForms[0])
      << "the number is stored as typed";
  for (const auto& form : kForms) {
    auto check = call("check_duplicate_contact", {{"phone", form}, {"matchmakerId", owner()}});
    ASSERT_TRUE(check.ok) << check.wire;
    EXPECT_TRUE(check.value.is_string()) << form << ": " << check.wire;
    auto again = call("add_member", {{"data", {{"name", "另一位"}, {"phone", form}, {"matchmakerId", owner()}}}});
    EXPECT_FALSE(again.ok) << form;
    EXPECT_EQ(found_by(form), 1) << form;
  }
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members"), 1);
  // Another number, and a search text that is no number, still tell clients apart.
  auto other = call("check_duplicate_contact", {{"phone", "138 0013 8001"}, {"matchmakerId", owner()}});
  ASSERT_TRUE(other.ok);
  EXPECT_TRUE(other.value.is_null()) << other.wire;
  EXPECT_EQ(found_by("138 0013 8001"), 0);
}

TEST_F(PhoneForms, AnImportKeepsOnePersonPerNumberHoweverItIsWritten) {
  login_admin();
  json rows = json::array();
  for (const auto& form : kForms) rows.push_back({{"name", "客户" + form}, {"phone", form}});
  rows.push_back({{"name", "另一位"}, {"phone", "139 0000 0000"}});
  auto r = call("bulk_add_members", {{"members", rows}, {"matchmakerId", owner()}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value, 2);
  EXPECT_EQ(text("SELECT name FROM members WHERE name LIKE '客户%'"), "客户" + kForms[0]);
}

TEST_F(PhoneForms, LoginRecomputesHashesMadeFromTheNumberAsTypedAndLeavesTheSealedValues) {
  login_admin();
  const auto id = add(owner(), {{"name", "陈小姐"}, {"phone", kForms[0]}, {"wechat", "chen wx"}});
  ASSERT_GT(id, 0);
  recomputed();
  // The row as an earlier version stored it: the hash of the number as typed, and no note that the
  // hashes were recomputed.
  exec("UPDATE members SET phone_hash = ? WHERE id = ?", deterministic_hash(kForms[0], owner()).value(), id);
  exec("DELETE FROM settings WHERE key = ?", kPhoneHashesNormalizedKey);
  EXPECT_EQ(found_by("13800138000"), 0);
  const auto profile = text("SELECT extra_profile FROM members WHERE id = ?", id);
  const auto revision = integer("SELECT sensitive_revision FROM members WHERE id = ?", id);
  const auto wechat_hash = text("SELECT wechat_hash FROM members WHERE id = ?", id);
  // The salt fetch keeps a copy on disk; the next login opens the phones with it.
  std::array<std::uint8_t, 32> salt;
  salt.fill(0x42);
  ASSERT_TRUE(write_salt_disk_cache(*platform::app_data_dir(), crypto::Key32(salt),
                                    SaltClock::now() + std::chrono::hours(24), owner()));
  ASSERT_TRUE(close_user_db(*app.shared_pool, *app.polling_state));

  login_admin();
  recomputed();
  EXPECT_EQ(text("SELECT phone_hash FROM members WHERE id = ?", id), contact_hash("phone", "13800138000", owner()).value());
  EXPECT_EQ(text("SELECT extra_profile FROM members WHERE id = ?", id), profile);
  EXPECT_EQ(integer("SELECT sensitive_revision FROM members WHERE id = ?", id), revision);
  EXPECT_EQ(text("SELECT wechat_hash FROM members WHERE id = ?", id), wechat_hash);
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = ?", kPhoneHashesNormalizedKey), "1");
  for (const auto& form : kForms) EXPECT_EQ(found_by(form), 1) << form;
}

}  // namespace
}  // namespace corvalen
