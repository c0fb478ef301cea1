// One phone number however it is written is one number to the duplicate checks of the form and of
// the import and to the hall's search, while two different numbers never meet and the stored value
// stays as typed; a phone that is no number ("无", "0") or a spreadsheet's shortened one
// ("1.38001E+10") takes no part in duplicate checks; a database whose phone hashes were made an
// earlier way gets them made again at login. Through the dispatcher against a logged-in account
// database.
#include <string>
#include <vector>

#include "clients_fixture.hpp"
#include "commands/cloud_salt/salt_disk_cache.hpp"
#include "commands/db_lifecycle/repairs.hpp"
#include "domain/pepper.hpp"
#include "platform/paths.hpp"
#include "support/eventually.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

// A stored number and other spellings of it.
struct Spellings {
  std::string name;
  std::string stored;
  std::vector<std::string> others;
};

const std::vector<Spellings> kSpellings = {
    {"陈小姐",
     "13912345678",
     {"１３９１２３４５６７８", "86 139 1234 5678", "8613912345678", "+86 139 1234 5678", "0086 139 1234 5678",
      "139.1234.5678", "013912345678", "139-1234-5678", "(139)1234 5678"}},
    {"林先生", "021-6234 5678", {"+86 21 6234 5678", "0086 21 62345678"}},
    {"Mr. Lee", "+1 415 555 0100", {"001 415 555 0100", "1 (415) 555-0100"}},
};
// Numbers none of the stored ones are, some of them a digit or a code away.
const std::vector<std::string> kOtherNumbers = {"13912345679", "13812345678", "021-6234 5679", "010-6234 5678",
                                                "+1 415 555 0101", "+44 20 7946 0958"};
// Values agencies write where a client gave no number.
const std::vector<std::string> kNoNumbers = {"无", "-", "未留", "0", "不详", "/"};
constexpr const char* kShortened = "1.38001E+10";

class PhoneForms : public test::Agency {
 protected:
  std::int64_t owner() const { return admin().matcher_db_id; }
  // Until the recompute that a login starts in the background has noted its end.
  void recomputed() {
    ASSERT_TRUE(test::eventually(
        [&] { return text("SELECT value FROM settings WHERE key = ?", kPhoneHashesNormalizedKey) == kPhoneHashesVersion; },
        std::chrono::seconds(60)));
  }
  // The names of the clients the hall's search finds by `keyword`.
  std::vector<std::string> found_by(const std::string& keyword) {
    auto r = call("get_members", {{"filter", {{"keyword", keyword}}}, {"matchmakerId", owner()}});
    EXPECT_TRUE(r.ok) << r.wire;
    std::vector<std::string> names;
    if (r.ok) {
      for (const auto& m : r.value["data"]) names.push_back(m["name"].get<std::string>());
    }
    return names;
  }
  json duplicate_check(const std::string& phone) {
    auto check = call("check_duplicate_contact", {{"phone", phone}, {"matchmakerId", owner()}});
    EXPECT_TRUE(check.ok) << check.wire;
    return check.value;
  }
  std::string stored_phone(std::int64_t id) {
    return decrypt_sensitive_value(extra_profile(id)["phone"].get<std::string>(), owner()).value();
  }
  void add_stored_numbers() {
    for (const auto& s : kSpellings) ASSERT_GT(add(owner(), {{"name", s.name}, {"phone", s.stored}}), 0) << s.stored;
  }
};

TEST_F(PhoneForms, EverySpellingIsADuplicateToTheFormAndTheSearchFindsItsClientByIt) {
  login_admin();
  add_stored_numbers();
  for (const auto& s : kSpellings) {
    for (const auto& spelling : s.others) {
      EXPECT_TRUE(duplicate_check(spelling).is_string()) << spelling;
      auto again = call("add_member", {{"data", {{"name", "另一位"}, {"phone", spelling}, {"matchmakerId", owner()}}}});
      EXPECT_FALSE(again.ok) << spelling;
      EXPECT_EQ(found_by(spelling), std::vector<std::string>{s.name}) << spelling;
    }
  }
  for (const auto& number : kOtherNumbers) {
    EXPECT_TRUE(duplicate_check(number).is_null()) << number;
    EXPECT_TRUE(found_by(number).empty()) << number;
  }
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members"), kSpellings.size());
  auto first = integer("SELECT id FROM members WHERE name = ?", kSpellings[0].name);
  EXPECT_EQ(stored_phone(first.value()), kSpellings[0].stored) << "the number is stored as typed";
}

TEST_F(PhoneForms, AnImportSkipsEverySpellingOfAStoredNumberAndKeepsEveryOtherNumber) {
  login_admin();
  add_stored_numbers();
  json rows = json::array();
  for (const auto& s : kSpellings) {
    for (const auto& spelling : s.others) rows.push_back({{"name", "重复 " + spelling}, {"phone", spelling}});
  }
  for (const auto& number : kOtherNumbers) rows.push_back({{"name", "新客户 " + number}, {"phone", number}});
  // A number the import brings twice, in two spellings: its first row is kept.
  rows.push_back({{"name", "新客户 A"}, {"phone", "13700001111"}});
  rows.push_back({{"name", "新客户 B"}, {"phone", "+86 137 0000 1111"}});
  auto r = call("bulk_add_members", {{"members", rows}, {"matchmakerId", owner()}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value, kOtherNumbers.size() + 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members WHERE name LIKE '重复%'"), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members WHERE name LIKE '新客户%'"), kOtherNumbers.size() + 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members WHERE name = '新客户 B'"), 0);
}

TEST_F(PhoneForms, PhonesThatAreNoNumberOrShortenedKeepEveryPersonAndAreStoredAsTyped) {
  login_admin();
  json rows = json::array();
  for (const auto& none : kNoNumbers) {
    for (int i = 1; i <= 2; ++i) rows.push_back({{"name", "客户 " + none + std::to_string(i)}, {"phone", none}});
  }
  for (int i = 1; i <= 10; ++i) rows.push_back({{"name", "缩写 " + std::to_string(i)}, {"phone", kShortened}});
  auto r = call("bulk_add_members", {{"members", rows}, {"matchmakerId", owner()}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value, rows.size());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members WHERE phone_hash IS NOT NULL"), 0);
  auto shortened = integer("SELECT id FROM members WHERE name = '缩写 7'");
  EXPECT_EQ(stored_phone(shortened.value()), kShortened);
  auto none = integer("SELECT id FROM members WHERE name = '客户 未留2'");
  EXPECT_EQ(stored_phone(none.value()), "未留");

  // The form: no duplicate, and a second client with the same placeholder is added.
  for (const auto& value : {std::string("无"), std::string(kShortened)}) {
    EXPECT_TRUE(duplicate_check(value).is_null()) << value;
    EXPECT_GT(add(owner(), {{"name", "又一位 " + value}, {"phone", value}}), 0) << value;
  }
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members"), rows.size() + 2);
}

TEST_F(PhoneForms, LoginMakesHashesOfAnEarlierWayAgainAndLeavesTheSealedValues) {
  login_admin();
  const auto id = add(owner(), {{"name", "陈小姐"}, {"phone", "+86 139 1234 5678"}, {"wechat", "chen wx"}});
  const auto none = add(owner(), {{"name", "周女士"}, {"phone", "无"}});
  ASSERT_GT(id, 0);
  ASSERT_GT(none, 0);
  recomputed();
  // The rows as the previous version stored them: the number without separators and +86, and the
  // placeholder hashed as it was typed, under that version's note.
  exec("UPDATE members SET phone_hash = ? WHERE id = ?", deterministic_hash("13912345678", owner()).value(), id);
  exec("UPDATE members SET phone_hash = ? WHERE id = ?", deterministic_hash("无", owner()).value(), none);
  exec("UPDATE settings SET value = '1' WHERE key = ?", kPhoneHashesNormalizedKey);
  EXPECT_TRUE(found_by("013912345678").empty());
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
  EXPECT_EQ(text("SELECT phone_hash FROM members WHERE id = ?", id), contact_hash("phone", "13912345678", owner()).value());
  EXPECT_EQ(text("SELECT phone_hash FROM members WHERE id = ?", none), std::nullopt);
  EXPECT_EQ(text("SELECT extra_profile FROM members WHERE id = ?", id), profile);
  EXPECT_EQ(integer("SELECT sensitive_revision FROM members WHERE id = ?", id), revision);
  EXPECT_EQ(text("SELECT wechat_hash FROM members WHERE id = ?", id), wechat_hash);
  for (const auto& spelling : kSpellings[0].others) EXPECT_EQ(found_by(spelling), std::vector<std::string>{"陈小姐"}) << spelling;
}

}  // namespace
}  // namespace corvalen
