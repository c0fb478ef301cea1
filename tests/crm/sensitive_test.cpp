// Sealing, opening and storing the sensitive contact values with the real key derivation: a file
// credential store and a fresh master key in a temporary data folder, and the process's cloud salt
// bound to the owner's account.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "domain/sensitive.hpp"
#include "domain/salt.hpp"
#include "models/member.hpp"
#include "support/test_support.hpp"
#include "keys/field_crypto.hpp"
#include "keys/master_key.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

// The account that the fixture binds the salt to, and the owner seal() uses by default. Where a
// test needs somebody else's value it passes owner 8, which has no salt bound to it.
constexpr std::int64_t kOwner = 7;

// Custody of the master key and the bound salt outlive a single test, so SetUp sets them and
// TearDown undoes them. Tests that need the salt gone call clear_salt() themselves, and the next
// SetUp stores it again.
class SensitiveValues : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_dir());
    crypto::key_custody().set_crypto_data_dir(data_dir());
    use_salt();
  }
  // gtest runs this before the fixture's members are destroyed, so custody lets go of the folder
  // before home_ goes away.
  void TearDown() override {
    unbind_salt_account();
    crypto::key_custody().clear_crypto_data_dir();
  }

  std::filesystem::path data_dir() const { return home_.path() / "com.vantlor.engine"; }

  // The account is bound before the salt is stored. The bytes are fixed, so calling this again
  // after clear_salt() brings back the same salt, and a day of validity keeps it from expiring
  // during a run.
  void use_salt() {
    bind_salt_account(kOwner);
    std::array<std::uint8_t, 32> b;
    b.fill(0x5a);
    ASSERT_TRUE(store_cached_salt(crypto::Key32(b), SaltClock::now() + std::chrono::hours(24)));
  }
  // ASSERT needs a void function and leaves just this helper when it fails; the calling test goes
  // on.
  static void clear_salt() { ASSERT_TRUE(clear_cached_salt()); }

  // A function that returns a value cannot use ASSERT, so a failed seal is reported by EXPECT and
  // yields an empty string. The error is read on failure alone, since gtest evaluates the streamed
  // part in that case.
  static std::string seal(std::string_view plain, std::int64_t owner = kOwner) {
    auto s = encrypt_sensitive_value(plain, owner);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s ? *s : std::string();
  }

  // Members are built in declaration order, and xdg_ takes its value from home_, so home_ has to
  // stay first. Both variables are in place before SetUp runs.
  test::TempDir home_;
  test::ScopedEnv xdg_{"XDG_DATA_HOME", home_.path().string()};
  test::ScopedEnv store_{"CORVALEN_CREDENTIAL_STORE", "file"};
};

TEST_F(SensitiveValues, ASealedValueOpensForItsOwnerAndFailsOnceTheSaltIsCleared) {
  const std::string sealed = seal("13812345678");
  EXPECT_NE(sealed, "13812345678");
  // 28 is the minimum length that the short-value error below names, and 11 is the number of
  // digits sealed. The text is base64, so it has to be decoded before its size means anything.
  EXPECT_GE(crypto::base64_decode(sealed)->size(), 28u + 11u);
  EXPECT_NE(seal("13812345678"), sealed) << "a fresh nonce for every seal";
  EXPECT_EQ(decrypt_sensitive_value(sealed, kOwner).value(), "13812345678");

  // With the salt at hand, a wrong owner ends in the error saying that none of the four keys fits.
  // The length it reports is that of the base64 text, not of the decoded bytes.
  auto other = decrypt_sensitive_value(sealed, 8);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), AppError::crypto(fmt::format("四把密钥均无法解密（matchmaker_id=8, 长度={}）", sealed.size())));

  // Same value and same owner as the successful opening above, so the missing salt is the one
  // difference. The error is now the bare authentication failure and not the four-key message.
  clear_salt();
  auto without = decrypt_sensitive_value(sealed, kOwner);
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error(), AppError::crypto("AES-GCM 认证失败: AES-GCM 认证失败"));
  // 36 base64 characters without padding decode to 36 / 4 * 3 = 27 bytes, one short of the
  // minimum. The text is valid base64, so the length check is what refuses it.
  auto short_value = decrypt_sensitive_value(std::string(36, 'A'), kOwner);
  ASSERT_FALSE(short_value.has_value());
  EXPECT_EQ(short_value.error().message(), "数据长度不足: 期望 >=28 字节，实际 27 字节");
}

// Sealing without a salt succeeds with a warning in the log instead of failing. Such a value must
// open both while the salt is missing and after it has returned.
TEST_F(SensitiveValues, WithoutSaltTheSaltlessKeySealsAndItStillOpensLater) {
  clear_salt();
  std::string sealed;
  {
    log::Capture capture;
    sealed = seal("wx_abcdef");
    EXPECT_TRUE(capture.contains("[CRM] 无可用 cloud_salt，敏感字段退回旧密钥加密（强度降级，可解但需尽快恢复云盐）: "
                                 "错误: cloud_salt 未获取，请先登录联网获取"))
        << (capture.lines().empty() ? "" : capture.lines().back());
  }
  {
    // A second capture shows that the empty value logs its own warning, although it is returned as
    // an empty string and nothing is sealed.
    log::Capture capture;
    EXPECT_EQ(seal(""), "");
    EXPECT_TRUE(capture.contains("[CRM] 无可用 cloud_salt"));
  }
  EXPECT_EQ(decrypt_sensitive_value(sealed, kOwner).value(), "wx_abcdef");
  EXPECT_EQ(decrypt_sensitive_value("", kOwner).value(), "");
  // The salt is back, so opening has to get past the salted key and still reach the saltless one.
  use_salt();
  EXPECT_EQ(decrypt_sensitive_value(sealed, kOwner).value(), "wx_abcdef");
  EXPECT_EQ(decrypt_sensitive_value("", kOwner).value(), "");
}

// Null and empty count as absent, while two spaces already count as a value. Plain digits are
// readable without having been sealed. The owner 8 cases rely on seal() succeeding: its empty
// result on failure would show as Absent, not Unreadable.
TEST_F(SensitiveValues, ProbeOfStoredValues) {
  EXPECT_EQ(sensitive_value_state("phone", std::nullopt, kOwner), SensitiveValueState::Absent);
  EXPECT_EQ(sensitive_value_state("phone", std::string(), kOwner), SensitiveValueState::Absent);
  EXPECT_EQ(sensitive_value_state("qq", std::string("  "), kOwner), SensitiveValueState::Readable);
  EXPECT_EQ(sensitive_value_state("phone", seal("13812345678"), kOwner), SensitiveValueState::Readable);
  EXPECT_EQ(sensitive_value_state("phone", std::string("13812345678"), kOwner), SensitiveValueState::Readable);
  EXPECT_EQ(sensitive_value_state("phone", seal("13812345678", 8), kOwner), SensitiveValueState::Unreadable);
  EXPECT_EQ(sensitive_value_state("otherSocialMedia", seal("weibo", 8), kOwner), SensitiveValueState::Unreadable);
}

using Kind = SensitiveFieldChange::Kind;

// The sealed texts go into the profile passed in, and the returned list says per field what
// happened to it. Stored values are sealed once up front so that kept texts can be compared byte
// for byte.
TEST_F(SensitiveValues, WritesSealNewValuesAndKeepUnchangedOnes) {
  const json stored = {{"phone", seal("13812345678")}, {"wechat", seal("wx_abcdef")}, {"qq", seal("123456")},
                       {"otherSocialMedia", seal("weibo")}};
  json profile = json::object();
  // One case per field: the same number again, the marker shown for a value that could not be
  // opened, null, and an empty text. The first three keep what is stored; the empty text alone
  // clears its field.
  json input = {{"phone", "13812345678"}, {"wechat", models::kUnreadableMarker}, {"qq", nullptr},
                {"otherSocialMedia", ""}};
  auto changes = encrypt_sensitive_fields(profile, input, stored, kOwner);
  ASSERT_TRUE(changes.has_value()) << changes.error().to_string();
  ASSERT_EQ(changes->size(), 4u);
  EXPECT_EQ((*changes)[0], (std::pair<std::string, SensitiveFieldChange>{"phone", SensitiveFieldChange::unchanged()}));
  // Each seal takes a fresh nonce, so equal sealed texts prove that the value was carried over and
  // not sealed again.
  EXPECT_EQ(profile["phone"], stored["phone"]) << "the same value keeps its stored text";
  EXPECT_EQ(profile["wechat"], stored["wechat"]);
  EXPECT_EQ(find_field_change(*changes, "wechat").kind, Kind::Unchanged);
  EXPECT_EQ(profile["qq"], stored["qq"]);
  EXPECT_EQ(profile["otherSocialMedia"], "");
  EXPECT_EQ(find_field_change(*changes, "otherSocialMedia").kind, Kind::Cleared);

  json changed_profile = json::object();
  auto changed = encrypt_sensitive_fields(changed_profile, json{{"phone", "13900000000"}}, stored, kOwner);
  ASSERT_TRUE(changed.has_value());
  // The change carries the new plain text, which contact_dedup_hash() takes to compute the new
  // hash.
  EXPECT_EQ(find_field_change(*changed, "phone"), SensitiveFieldChange::changed("13900000000"));
  EXPECT_NE(changed_profile["phone"], stored["phone"]);
  EXPECT_EQ(decrypt_sensitive_value(changed_profile["phone"].get<std::string>(), kOwner).value(), "13900000000");
  EXPECT_EQ(changed_profile["qq"], stored["qq"]) << "a value the save leaves out keeps its stored form";
  json odd_profile = json::object();
  // The input names no field here, so both odd stored values, a number and an array, must pass
  // through untouched and without an error.
  ASSERT_TRUE(encrypt_sensitive_fields(odd_profile, json::object(), json{{"qq", 12345}, {"phone", json::array()}}, kOwner));
  EXPECT_EQ(odd_profile["qq"], 12345) << "a stored value that is not a text is kept exactly as stored";
  EXPECT_EQ(odd_profile["phone"], json::array());

  // A new client: nothing stored; a number or the marker stores nothing.
  json added = json::object();
  // With nothing stored there is no text for the marker to stand for, so it must not end up in the
  // profile as if it were a phone number.
  auto add = encrypt_sensitive_fields(added, json{{"phone", models::kUnreadableMarker}, {"qq", 12345}},
                                      json(nullptr), kOwner);
  ASSERT_TRUE(add.has_value());
  EXPECT_TRUE(added["phone"].is_null());
  EXPECT_TRUE(added["qq"].is_null());
  // Reading a missing key with operator[] on a non-const json inserts null, so this holds whether
  // the field was written as null or left out.
  EXPECT_TRUE(added["wechat"].is_null());
  EXPECT_EQ(find_field_change(*add, "qq").kind, Kind::Unchanged);
  // A field that the list does not name reads as unchanged, so an empty list changes nothing.
  EXPECT_EQ(find_field_change({}, "phone").kind, Kind::Unchanged);

  // A profile that is no JSON object is not an error: the call succeeds and reports no changes.
  json not_object = json::array();
  auto none = encrypt_sensitive_fields(not_object, input, stored, kOwner);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(SensitiveValues, MissingMasterKeyFailsTheWrite) {
  // A data folder holding a sealed database but no key: the key must come back from escrow.
  crypto::key_custody().clear_crypto_data_dir();
  // The fixture's folder, without a database, lets a first seal succeed. Here a file named like a
  // sealed database is enough to stop that; its content is no real database.
  test::TempDir other;
  std::filesystem::create_directories(other.path() / "pb_data");
  test::write_file(other.path() / "pb_data" / "matchmaker_1.db.enc", "sealed");
  test::ScopedEnv xdg{"XDG_DATA_HOME", other.path().string()};
  crypto::key_custody().set_crypto_data_dir(other.path());
  json profile = json::object();
  // The input and the null stored value are harmless in themselves, so the error can come from the
  // key alone.
  auto r = encrypt_sensitive_fields(profile, json{{"phone", "13812345678"}}, json(nullptr), kOwner);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AppError::crypto("[NEEDS_CLOUD_RECOVERY]主密钥丢失，需要从服务端恢复"));
}

// Opening works in place and reports no error: a value that cannot be opened becomes the marker.
// Whole objects are compared, so a key added, dropped or altered by mistake shows up, including
// hobbies, which is not a sensitive field.
TEST_F(SensitiveValues, DisplayOpensValuesOrMarksThemUnreadable) {
  json profile = {{"phone", "138 1234 5678"},
                  {"wechat", seal("wx_abcdef")},
                  {"qq", seal("123456", 8)},
                  {"otherSocialMedia", seal("weibo", 8)},
                  {"hobbies", "跑步"}};
  decrypt_sensitive_fields(profile, kOwner);
  EXPECT_EQ(profile, (json{{"phone", "138 1234 5678"},
                           {"wechat", "wx_abcdef"},
                           {"qq", "«unreadable»"},
                           {"otherSocialMedia", "«unreadable»"},
                           {"hobbies", "跑步"}}));

  // Text that was never sealed, an empty string and a number all stay as they are.
  json plain_other = {{"otherSocialMedia", "微博 @someone"}, {"phone", ""}, {"qq", 5}};
  decrypt_sensitive_fields(plain_other, kOwner);
  EXPECT_EQ(plain_other, (json{{"otherSocialMedia", "微博 @someone"}, {"phone", ""}, {"qq", 5}}));

  // A value sealed twice opens to another sealed text and is not shown.
  json twice = {{"phone", seal(seal("13812345678"))}};
  decrypt_sensitive_fields(twice, kOwner);
  EXPECT_EQ(twice["phone"], "«unreadable»");

  // Without the salt, values sealed with it cannot be read.
  json later = {{"wechat", seal("wx_abcdef")}};
  // Clearing must follow the sealing. Sealed without a salt, the value would use the saltless key
  // and stay readable.
  clear_salt();
  decrypt_sensitive_fields(later, kOwner);
  EXPECT_EQ(later["wechat"], "«unreadable»");
}

TEST_F(SensitiveValues, ContactHashes) {
  // The marker is no contact value, so it gets no hash while the phone beside it does.
  auto phone = new_contact_hashes(std::string("13812345678"), std::string(models::kUnreadableMarker), kOwner);
  ASSERT_TRUE(phone.has_value()) << phone.error().to_string();
  ASSERT_TRUE(phone->phone.has_value());
  EXPECT_EQ(phone->phone->size(), 64u);
  EXPECT_FALSE(phone->wechat.has_value());
  // Empty and null inputs succeed with both hashes unset.
  auto none = new_contact_hashes(std::string(), std::nullopt, kOwner);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->phone || none->wechat);

  const std::optional<std::string> stored = "stored-hash";
  // Unchanged returns the stored hash as it is, cleared drops it, and changed computes one from
  // the new text, equal to what new_contact_hashes() gives. The owner goes into the hash, so the
  // same number under owner 8 differs.
  EXPECT_EQ(contact_dedup_hash("phone", SensitiveFieldChange::unchanged(), stored, kOwner), stored);
  EXPECT_EQ(contact_dedup_hash("phone", SensitiveFieldChange::cleared(), stored, kOwner), std::nullopt);
  EXPECT_EQ(contact_dedup_hash("phone", SensitiveFieldChange::changed("13812345678"), stored, kOwner), phone->phone);
  EXPECT_NE(contact_dedup_hash("phone", SensitiveFieldChange::changed("13812345678"), stored, 8), phone->phone);
}

// The phone's index hashes the number, not its spelling, and no hash at all for a value that is no
// number; the WeChat id is hashed as typed, and a WeChat placeholder not at all.
TEST_F(SensitiveValues, PhoneNumbersAreHashedAsTheNumberTheyAre) {
  // The input mixes a full-width plus, an ideographic space, a full-width hyphen and a dash. With
  // the separators gone and the plus made plain, +8613800138000 remains.
  EXPECT_EQ(phone_hash_input("\uFF0B86\u3000138\uFF0D0013\u20148000"), "+8613800138000");
  EXPECT_EQ(phone_hash_input("139-1234-5678（本人）"), "+8613912345678") << "the number inside the remark";
  EXPECT_EQ(phone_hash_input("1234 5678 9012 3456 7890"), "12345678901234567890") << "not read: compared without separators";
  EXPECT_EQ(phone_hash_input("无"), std::nullopt);
  EXPECT_EQ(phone_hash_input("1.38001E+10"), std::nullopt);
  // One spelling lacks the country code and the other has it without a plus; both lead to
  // +8613800138000 and so to one hash.
  EXPECT_EQ(contact_hash("phone", "138-0013-8000", kOwner), contact_hash("phone", "8613800138000", kOwner));
  EXPECT_EQ(contact_hash("phone", "未留", kOwner).value(), std::nullopt);
  EXPECT_NE(contact_hash("wechat", "wx-01", kOwner), contact_hash("wechat", "wx01", kOwner));
  // Surrounding spaces, letter case, simplified or traditional characters and full-width forms
  // make no difference to a placeholder. The escaped entries are full-width N/A, NONE, the
  // character for none between wide spaces, a hyphen and null.
  for (const char* none :
       {"无", " 没有 ", "暂无", "-", "—", "——", "None", "N/A", "/", "……", "？", "同手机", " 同电话 ", "手机同号", "同手機",
        "無", "沒有", "暫無微信", "不詳", "微信同手機",
        // Typed in an input method's full-width mode.
        "\uFF2E\uFF0F\uFF21", "\uFF2E\uFF2F\uFF2E\uFF25", "\u3000\u65E0\u3000", "\uFF0D", "\uFF4E\uFF55\uFF4C\uFF4C"}) {
    EXPECT_TRUE(is_placeholder_id(none)) << none;
    EXPECT_EQ(contact_hash("wechat", none, kOwner).value(), std::nullopt) << none;
  }
  // The whole value must be a placeholder. These ids merely start with one or resemble one, and
  // the last is wx01 in full-width characters, so each still identifies somebody.
  for (const char* id : {"wx-01", "无敌小王", "none_of_them", "n_a_2020", "13800138000", "同手机123", "tong_shouji",
                         "\uFF57\uFF58\uFF10\uFF11"}) {
    EXPECT_FALSE(is_placeholder_id(id)) << id;
  }
  auto typed = new_contact_hashes(std::string("+86 138 0013 8000"), std::string("wx-01"), kOwner);
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->phone, contact_hash("phone", "13800138000", kOwner).value());
  EXPECT_EQ(typed->wechat, contact_hash("wechat", "wx-01", kOwner).value());
  auto placeholder = new_contact_hashes(std::string("0"), std::string("wx-01"), kOwner);
  ASSERT_TRUE(placeholder.has_value());
  EXPECT_FALSE(placeholder->phone.has_value());
  // The old hash must not survive: the phone now holds a slash, so keeping the stored hash would
  // still match the former number.
  EXPECT_EQ(contact_dedup_hash("phone", SensitiveFieldChange::changed("/"), std::string("stored-hash"), kOwner),
            std::nullopt);
}

// Stored texts go in as they stand, without being opened, so this suite needs no fixture, key or
// salt.
TEST(SensitiveSnapshot, FingerprintOfRevisionAndStoredTexts) {
  EXPECT_EQ(sensitive_snapshot(json::object(), 0), "70aa506b2cea9a151ee0b51ec26dbdeb");
  EXPECT_EQ(sensitive_snapshot(json(nullptr), 0), "70aa506b2cea9a151ee0b51ec26dbdeb");
  // A phone that is not a text and a field outside the sensitive ones add nothing, which leaves
  // the fingerprint of an empty record at revision 0.
  EXPECT_EQ(sensitive_snapshot(json{{"phone", 12}, {"hobbies", "x"}}, 0), "70aa506b2cea9a151ee0b51ec26dbdeb");
  EXPECT_EQ(sensitive_snapshot(json{{"phone", "abc"}}, 1), "6d62d0fcb774eac7ecf56b6c167c0b37");
  // Revision, text and field name each change the fingerprint; the last case puts the same abc
  // under wechat instead of phone.
  EXPECT_NE(sensitive_snapshot(json{{"phone", "abc"}}, 2), "6d62d0fcb774eac7ecf56b6c167c0b37");
  EXPECT_NE(sensitive_snapshot(json{{"phone", "abd"}}, 1), "6d62d0fcb774eac7ecf56b6c167c0b37");
  EXPECT_NE(sensitive_snapshot(json{{"wechat", "abc"}}, 1), "6d62d0fcb774eac7ecf56b6c167c0b37");

  const json stored = {{"phone", "abc"}};
  // A caller that sends no fingerprint, or an empty one, is let through without a comparison.
  EXPECT_TRUE(check_sensitive_snapshot(std::nullopt, stored, 1).has_value());
  EXPECT_TRUE(check_sensitive_snapshot(std::string(), stored, 1).has_value());
  EXPECT_TRUE(check_sensitive_snapshot(std::string("6d62d0fcb774eac7ecf56b6c167c0b37"), stored, 1).has_value());
  // The comparison is exact, so the right digits in upper case are a conflict as well.
  auto upper = check_sensitive_snapshot(std::string("6D62D0FCB774EAC7ECF56B6C167C0B37"), stored, 1);
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error(), AppError::conflict("这条客户在你编辑期间已被改动，请刷新后重试"));
  // The texts are the same but the revision has moved from 1 to 2, which is enough to refuse the
  // save.
  EXPECT_FALSE(check_sensitive_snapshot(std::string("6d62d0fcb774eac7ecf56b6c167c0b37"), stored, 2).has_value());
}

TEST(LabelRepairSkipJson, FieldsInOrder) {
  LabelRepairSkip skip{"phone", "用 7 的标签解不开: x", false};
  // Comparing the dumped text pins the member order, the unescaped Chinese and the flag as a JSON
  // boolean.
  EXPECT_EQ(skip.to_json().dump(), R"({"field":"phone","reason":"用 7 的标签解不开: x","retryable":false})");
}

}  // namespace
}  // namespace corvalen
