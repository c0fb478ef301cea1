// One phone number however it is written is one number to the duplicate checks of the form and of
// the import and to the hall's search, while two different numbers never meet and the stored value
// stays as typed; a phone that is no number ("无", "0") or a spreadsheet's shortened one
// ("1.38001E+10") takes no part in duplicate checks, nor does a WeChat id that is a placeholder
// ("无", "-") or sends the reader to the phone ("同手机"); a phone cell as agencies write it
// ("13912345678（本人）", two numbers, an extension) is the number it holds; a database whose phone hashes were made an earlier way gets them made again
// at login, and is looked up in both ways until then; a value past its bound is refused before it
// is read. Through the dispatcher against a logged-in account database.
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
  // Until the pass has made them again, the lookups try the earlier forms too.
  EXPECT_EQ(found_by("139-1234-5678"), std::vector<std::string>{"陈小姐"});
  EXPECT_TRUE(found_by("无").empty());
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

// Placeholders written where a client gave no WeChat id: stored as typed, no hash, never a
// duplicate in the form, the creation's re-check or the import; a real id still is one.
TEST_F(PhoneForms, AWeChatPlaceholderIsNoIdAndKeepsEveryPerson) {
  login_admin();
  const std::vector<std::string> placeholders = {"无", "没有", "暂无", "-", "—", "none", "N/A", "/", "……",
                                                 "同手机", "同电话", "手机同号", "同手機", "無", "沒有", "暫無"};
  std::int64_t phone = 13700000000;
  for (const auto& none : placeholders) {
    EXPECT_TRUE(call("check_duplicate_contact", {{"wechat", none}, {"matchmakerId", owner()}}).value.is_null()) << none;
    for (int i = 0; i < 2; ++i) {
      EXPECT_GT(add(owner(), {{"name", "表单 " + none}, {"phone", std::to_string(++phone)}, {"wechat", none}}), 0) << none;
    }
  }
  json rows = json::array();
  json sheet_rows = json::array();
  for (const auto& none : placeholders) {
    for (int i = 0; i < 2; ++i) {
      rows.push_back({{"name", "导入 " + none}, {"phone", std::to_string(++phone)}, {"wechat", none}});
      sheet_rows.push_back(rows.size() + 1);
    }
  }
  auto r = call("bulk_add_members", {{"members", rows}, {"matchmakerId", owner()}, {"sheetRows", sheet_rows}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value["inserted"], rows.size());
  EXPECT_EQ(r.value["duplicates"], json::array()) << "no row is reported as a duplicate";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members"), placeholders.size() * 4);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members WHERE wechat_hash IS NOT NULL"), 0);
  const auto stored = integer("SELECT id FROM members WHERE name = '导入 —'");
  EXPECT_EQ(decrypt_sensitive_value(extra_profile(stored.value())["wechat"].get<std::string>(), owner()).value(), "—");

  ASSERT_GT(add(owner(), {{"name", "真微信"}, {"wechat", "chen_wx_01"}}), 0);
  EXPECT_TRUE(call("check_duplicate_contact", {{"wechat", "chen_wx_01"}, {"matchmakerId", owner()}}).value.is_string());
  EXPECT_FALSE(call("add_member", {{"data", {{"name", "又一位"}, {"wechat", "chen_wx_01"}, {"matchmakerId", owner()}}}}).ok);
}

// Phone cells as agencies write them meet the bare number stored, in the form's check, the
// creation's re-check, the import and the search, and a bare number meets such a stored cell;
// the value is stored as typed, the second of two numbers with it.
TEST_F(PhoneForms, APhoneCellAsWrittenMeetsItsStoredNumber) {
  login_admin();
  const struct {
    const char* stored;
    const char* cell;
  } table[] = {
      {"13912345678", "13912345678（本人）"},
      {"137 0000 1111", "137 0000 1111 / 137 0000 2222"},
      {"021-62345678", "021-62345678 转 801"},
      {"+1 415 555 0100", "美国 001 415 555 0100"},
      {"415-555-0100", "(415) 555 0100"},
  };
  for (const auto& c : table) ASSERT_GT(add(owner(), {{"name", std::string("存 ") + c.stored}, {"phone", c.stored}}), 0);
  json rows = json::array();
  for (const auto& c : table) {
    const std::string name = std::string("存 ") + c.stored;
    EXPECT_TRUE(duplicate_check(c.cell).is_string()) << c.cell;
    EXPECT_FALSE(call("add_member", {{"data", {{"name", "又一位"}, {"phone", c.cell}, {"matchmakerId", owner()}}}}).ok) << c.cell;
    EXPECT_EQ(found_by(c.cell), std::vector<std::string>{name}) << c.cell;
    rows.push_back({{"name", std::string("导入 ") + c.cell}, {"phone", c.cell}});
  }
  auto r = call("bulk_add_members", {{"members", rows}, {"matchmakerId", owner()}, {"sheetRows", {3, 4, 5, 6, 7}}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value["inserted"], 0);
  EXPECT_EQ(r.value["duplicates"], json({3, 4, 5, 6, 7}));
  // A foreign number kept apart is none of the Chinese numbers its digits could make.
  EXPECT_TRUE(duplicate_check("0415 555 0100").is_null());

  // The other way round: a cell stored as written is met by its bare number, and its second
  // number, which is kept in the value, is no other client's.
  const auto id = add(owner(), {{"name", "两个号码"}, {"phone", "13600001111 / 13600002222"}});
  ASSERT_GT(id, 0);
  EXPECT_EQ(found_by("136 0000 1111"), std::vector<std::string>{"两个号码"});
  EXPECT_TRUE(duplicate_check("+86 136 0000 1111").is_string());
  EXPECT_EQ(stored_phone(id), "13600001111 / 13600002222");
}

// Right after the first login of an older database, before the pass has made its hashes again,
// the check and the search find a stored number in any spelling: both forms are looked up until
// the pass notes the version, and the number is found once it has.
TEST_F(PhoneForms, TheChecksFindAStoredNumberFromTheFirstAnswerAfterAnUpgrade) {
  login_admin();
  const auto id = add(owner(), {{"name", "陈小姐"}, {"phone", "139 1234 5678"}});
  const auto none = add(owner(), {{"name", "周女士"}, {"phone", "13800000000"}, {"wechat", "无"}});
  ASSERT_GT(id, 0);
  ASSERT_GT(none, 0);
  recomputed();
  // The rows as each earlier version left them: the number as typed, without its separators, or
  // its E.164 form as that version read the whole value, and the WeChat placeholder hashed.
  exec("UPDATE members SET wechat_hash = ? WHERE id = ?", deterministic_hash("无", owner()).value(), none);
  // Each with the spellings that met it under that version.
  const struct {
    const char* version;
    const char* form;
    std::vector<std::string> spellings;
  } earlier[] = {
      {"", "139 1234 5678", {"139 1234 5678", " 139 1234 5678\n"}},
      {"1", "13912345678", {"139 1234 5678", "+86 139-1234-5678", "0086 13912345678"}},
      {"2", "+8613912345678", {"139 1234 5678", "13912345678（本人）"}},
  };
  for (const auto& e : earlier) {
    exec("UPDATE members SET phone_hash = ? WHERE id = ?", deterministic_hash(e.form, owner()).value(), id);
    if (*e.version) exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", kPhoneHashesNormalizedKey, e.version);
    else exec("DELETE FROM settings WHERE key = ?", kPhoneHashesNormalizedKey);
    for (const auto& spelling : e.spellings) {
      EXPECT_TRUE(duplicate_check(spelling).is_string()) << spelling << " in the window of version '" << e.version << "'";
      EXPECT_EQ(found_by(spelling), std::vector<std::string>{"陈小姐"}) << spelling << " in version '" << e.version << "'";
      EXPECT_FALSE(call("add_member", {{"data", {{"name", "又一位"}, {"phone", spelling}, {"matchmakerId", owner()}}}}).ok)
          << spelling << " in version '" << e.version << "'";
    }
  }
  EXPECT_TRUE(call("check_duplicate_contact", {{"wechat", "无"}, {"matchmakerId", owner()}}).value.is_null());

  // The next login is the first of this version on that database: its first answer finds the
  // number, and so does every answer after the pass.
  ASSERT_TRUE(close_user_db(*app.shared_pool, *app.polling_state));
  login_admin();
  EXPECT_TRUE(duplicate_check("+86 139 1234 5678").is_string());
  recomputed();
  EXPECT_EQ(text("SELECT phone_hash FROM members WHERE id = ?", id), contact_hash("phone", "13912345678", owner()).value());
  EXPECT_EQ(text("SELECT wechat_hash FROM members WHERE id = ?", none), std::nullopt);
  EXPECT_TRUE(duplicate_check("13912345678（本人）").is_string());
}

// The pass writes in many short transactions, not one, and leaves the pool's connections as it
// found them: SQLite's automatic checkpoint, off while the pass runs (it writes its pages back
// after each turn instead), is on again.
TEST_F(PhoneForms, ThePassWritesInShortTurnsAndLeavesItsConnectionCheckpointingAsBefore) {
  login_admin();
  constexpr int kClients = 300;
  json rows = json::array();
  for (int i = 0; i < kClients; ++i) rows.push_back({{"name", fmt::format("客户{}", i)}, {"phone", fmt::format("139 0000 {:04}", i)}});
  auto added = call("bulk_add_members", {{"members", rows}, {"matchmakerId", owner()}});
  ASSERT_TRUE(added.ok) << added.wire;
  recomputed();
  const std::int64_t first = integer("SELECT MIN(id) FROM members").value();
  for (int i = 0; i < kClients; ++i) {
    exec("UPDATE members SET phone_hash = ? WHERE id = ?", deterministic_hash(fmt::format("1390000{:04}", i), owner()).value(),
         first + i);
  }
  exec("UPDATE settings SET value = '1' WHERE key = ?", kPhoneHashesNormalizedKey);
  // A pool of one connection over the same database: every turn of the pass borrows that one.
  db::PoolOptions one;
  one.max_connections = 1;
  auto single = db::DbPool::open(pool()->path(), one);
  ASSERT_TRUE(single) << single.error();
  PassTurns turns;
  auto changed = normalize_phone_hashes(*single, {}, &turns);
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_EQ(*changed, kClients);
  EXPECT_GT(turns.count, 1u);
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = ?", kPhoneHashesNormalizedKey), kPhoneHashesVersion);
  {
    auto conn = (*single)->acquire();
    ASSERT_TRUE(conn);
    EXPECT_EQ((*conn)->query_int("PRAGMA wal_autocheckpoint")->value_or(0), 1000);
  }
  (*single)->close_and_wait();
  EXPECT_TRUE(duplicate_check("+86 139-0000-0299").is_string());
}

// A client saved between the pass's reading and its writing keeps what the save stored, and its
// number still meets every spelling once the pass has noted its version: a save that leaves the
// phone as it was keeps the stored hash (an earlier form), so the pass reads that row again.
TEST_F(PhoneForms, AClientSavedWhileThePassRunsKeepsTheSaveAndGetsTheHashesOfThisVersion) {
  login_admin();
  const auto saved = add(owner(), {{"name", "陈小姐"}, {"phone", "139 1234 5678"}, {"occupation", "会计"}});
  const auto other = add(owner(), {{"name", "林先生"}, {"phone", "138 0000 1111"}});
  ASSERT_GT(saved, 0);
  ASSERT_GT(other, 0);
  recomputed();
  auto form = call("get_member_by_id", {{"id", saved}, {"matchmakerId", owner()}});
  ASSERT_TRUE(form.ok) << form.wire;
  // The hashes of the version before: the numbers without separators.
  exec("UPDATE members SET phone_hash = ? WHERE id = ?", deterministic_hash("13912345678", owner()).value(), saved);
  exec("UPDATE members SET phone_hash = ? WHERE id = ?", deterministic_hash("13800001111", owner()).value(), other);
  exec("UPDATE settings SET value = '1' WHERE key = ?", kPhoneHashesNormalizedKey);
  const auto old_hash = text("SELECT phone_hash FROM members WHERE id = ?", saved);

  // A pool of one writer's turn over the same database, that turn held here: the pass reads and
  // plans, then waits for it.
  db::PoolOptions one_writer;
  one_writer.max_writers = 1;
  auto pass_pool = db::DbPool::open(pool()->path(), one_writer);
  ASSERT_TRUE(pass_pool) << pass_pool.error();
  std::optional<db::PooledConnection> turn;
  {
    auto held = (*pass_pool)->acquire_for_write();
    ASSERT_TRUE(held) << held.error();
    turn.emplace(std::move(*held));
  }
  AppResult<std::int64_t> changed = 0;
  std::thread pass([&] { changed = normalize_phone_hashes(*pass_pool); });
  const bool pass_waits = test::eventually([&] { return (*pass_pool)->waiting() > 0; }, std::chrono::seconds(30));
  EXPECT_TRUE(pass_waits);
  if (pass_waits) {
    // The user's save meanwhile, through the command: another occupation, the phone as it was.
    json edit = form.value;
    edit["occupation"] = "教师";
    auto updated = call("update_member", {{"id", saved}, {"data", edit}, {"sensitiveSnapshot", edit["sensitiveSnapshot"]}});
    EXPECT_TRUE(updated.ok) << updated.wire;
    EXPECT_EQ(text("SELECT phone_hash FROM members WHERE id = ?", saved), old_hash);
  }
  turn.reset();
  pass.join();
  (*pass_pool)->close_and_wait();

  ASSERT_TRUE(pass_waits);
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_EQ(*changed, 2);
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = ?", kPhoneHashesNormalizedKey), kPhoneHashesVersion);
  EXPECT_EQ(extra_profile(saved)["occupation"], "教师");
  EXPECT_EQ(stored_phone(saved), "139 1234 5678");
  EXPECT_EQ(text("SELECT phone_hash FROM members WHERE id = ?", saved), contact_hash("phone", "13912345678", owner()).value());
  EXPECT_EQ(text("SELECT phone_hash FROM members WHERE id = ?", other), contact_hash("phone", "13800001111", owner()).value());
  for (const std::string spelling : {"+86 139-1234-5678", "13912345678（本人）", "138 0000 1111"}) {
    EXPECT_TRUE(duplicate_check(spelling).is_string()) << spelling;
  }
}

// A phone or WeChat id past the bound of a contact is refused by the check with the bounds'
// message before it is read; one within it is checked.
TEST_F(PhoneForms, TheCheckRefusesAContactPastItsBoundBeforeReadingIt) {
  login_admin();
  const std::string huge(10 * 1024 * 1024, '1');
  for (const auto& [key, word] : {std::pair{"phone", "手机号"}, std::pair{"wechat", "微信号"}}) {
    auto r = call("check_duplicate_contact", {{key, huge}, {"matchmakerId", owner()}});
    ASSERT_FALSE(r.ok) << key;
    EXPECT_EQ(r.value["error"], "UNKNOWN_ERROR") << r.wire.substr(0, 200);
    EXPECT_EQ(r.value["message"], "错误: " + std::string(word) + "过长（最多 100 个字符）") << r.wire.substr(0, 200);
  }
  EXPECT_TRUE(call("check_duplicate_contact", {{"phone", std::string(100, '1')}, {"matchmakerId", owner()}}).ok);
}

}  // namespace
}  // namespace corvalen
