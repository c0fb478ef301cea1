/*
 * Seals and opens sensitive field values and queue payloads, and checks which key opens what and
 * what happens when none does. Field keys are derived from the custody's master key with either
 * the cloud salt or the account label, at two iteration counts, which gives four keys numbered 1
 * to 4. The legacy and tolerant readers take a stored text through such keys and then decide
 * whether it is plain text. Derived keys stay in the custody's memo, which the tests share with
 * the code they call, so they empty it before checking what a call derived.
 */
#include "keys/field_crypto.hpp"

#include <gtest/gtest.h>

#include <stop_token>

#include "custody_fixture.hpp"
#include "utils/log.hpp"

namespace corvalen::crypto {
namespace {

// The salt is random for each test, so results are checked against each other or recomputed rather
// than compared with fixed key bytes.
struct FieldCryptoTest : test::CustodyFixture {
  std::int64_t account = 42;
  CloudSalt salt = [] {
    CloudSalt s{};
    random_fill(s);
    return s;
  }();

  // Keys 1 and 2 use the cloud salt, 3 and 4 the account label; odd numbers take the current
  // iteration count and even ones the legacy count. Key 4 is thus the label at 100000 iterations.
  // The call goes through the custody and leaves its key in the memo.
  Key32 key_n(int n) {
    Bytes material = n <= 2 ? cloud_salt_material(account, salt) : label_salt_material(account);
    auto k = custody.derive_field_key_cached(material, n % 2 ? kFieldKeyIterations : kLegacyFieldKeyIterations);
    EXPECT_TRUE(k);
    return *k;
  }
  // Rebuilds the name under which the custody remembers key n: the salt material followed by the
  // iteration count as four big-endian bytes. It must follow the same numbering as key_n, or the
  // memo checks would ask for the wrong key.
  Bytes memo_key(int n) {
    Bytes m = n <= 2 ? cloud_salt_material(account, salt) : label_salt_material(account);
    auto it = be32(n % 2 ? kFieldKeyIterations : kLegacyFieldKeyIterations);
    m.insert(m.end(), it.begin(), it.end());
    return m;
  }
};

TEST_F(FieldCryptoTest, BlobsRoundTripAndEachFailureHasItsText) {
  Key32 key = random_key();
  auto empty = encrypt_to_base64(key, {});
  ASSERT_TRUE(empty);
  // An empty text still gives the 28 bytes that are the least a sealed value can have, and 28
  // bytes take 40 characters in Base64.
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_EQ(*decrypt_from_base64(*empty, key), "");
  // An empty stored text stands for an empty value and opens without any decryption.
  EXPECT_EQ(*decrypt_from_base64("", key), "");
  EXPECT_EQ(*decrypt_from_base64(*encrypt_to_base64(key, as_bytes("微信 wx_123")), key), "微信 wx_123");

  using K = BlobDecryptError::Kind;
  // The rows fail at successive stages. The space (symbol 32) at offset 3 stops the Base64
  // decoding; 36 letters decode to 27 bytes, one too few; a foreign key fails the authentication;
  // and the last value opens correctly but holds bytes that are not UTF-8.
  struct Case {
    std::string text;
    K kind;
    std::string shown;
  } cases[] = {
      {std::string(36, 'A'), K::TooShort, "数据长度不足: 期望 >=28 字节，实际 27 字节"},
      {"not base64!", K::InvalidBase64, "无效 Base64: Invalid symbol 32, offset 3."},
      {*encrypt_to_base64(random_key(), as_bytes("x")), K::AuthFailed, "AES-GCM 认证失败: AES-GCM 认证失败"},
      {*encrypt_to_base64(key, as_bytes("\xff\xfe")), K::InvalidUtf8,
       "无效 UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_from_base64(c.text, key);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().to_string(), c.shown);
  }
}

TEST_F(FieldCryptoTest, FieldKeysFollowTheirSaltsAndAreMemoisedPerIterationCount) {
  // The account number is appended as decimal text, with its sign.
  EXPECT_EQ(as_string(label_salt_material(-5)), "crvl-fieldkey:-5");
  EXPECT_EQ(kFieldKeyLabel.size(), 14u);
  EXPECT_EQ(cloud_salt_material(1, salt).size(), 40u);

  // Both keys share the label as material and differ only in the iteration count, so the count has
  // to be part of the memo's key. Without it the second call would return the first key.
  Key32 k3 = key_n(3), k4 = key_n(4);
  EXPECT_NE(k3, k4);
  EXPECT_EQ(custody.field_key_memo_size(), 2u);
  // The salt is the material with the iteration count appended; the key is plain PBKDF2.
  Bytes salt4 = memo_key(4);
  // 100000 is 0x000186a0, written with the highest byte first.
  EXPECT_EQ(Bytes(salt4.end() - 4, salt4.end()), (Bytes{0x00, 0x01, 0x86, 0xa0}));
  EXPECT_EQ(k4, *pbkdf2_hmac_sha256_key(master().view(), salt4, 100000));
  // The repeated call returns the remembered key, and the memo does not grow.
  EXPECT_EQ(key_n(4), k4);
  EXPECT_EQ(custody.field_key_memo_size(), 2u);

  custody.clear_key_caches();
  EXPECT_EQ(custody.field_key_memo_size(), 0u);
  // Without a cloud salt keys 1 and 2 cannot be derived, and their absence is not an error.
  ASSERT_TRUE(derive_all_field_keys(custody, account, std::nullopt));
  EXPECT_EQ(custody.field_key_memo_size(), 2u);  // the label keys only

  // A warm-up told to stop (a logout) begins no further key.
  custody.clear_key_caches();
  std::stop_source logout;
  logout.request_stop();
  // The stop was requested before the call, so not even the first key is derived. The result is an
  // error, so a caller cannot take a stopped warm-up for a finished one.
  auto stopped = derive_all_field_keys(custody, account, salt, logout.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "已停止，其余密钥未派生");
  EXPECT_EQ(custody.field_key_memo_size(), 0u);
}

TEST_F(FieldCryptoTest, TheFourKeysAreTriedInOrder) {
  std::string by2 = *encrypt_to_base64(key_n(2), as_bytes("by key 2"));
  std::string by4 = *encrypt_to_base64(key_n(4), as_bytes("by key 4"));

  // Sealing the two samples has put keys 2 and 4 in the memo. They must go, or the checks below
  // could not tell which keys this call derived.
  custody.clear_key_caches();
  EXPECT_EQ(*try_legacy_keys(custody, by2, account, salt), "by key 2");
  EXPECT_TRUE(custody.field_key_memo_contains(memo_key(1)));
  EXPECT_TRUE(custody.field_key_memo_contains(memo_key(2)));
  EXPECT_FALSE(custody.field_key_memo_contains(memo_key(3)));  // never reached
  EXPECT_FALSE(custody.field_key_memo_contains(memo_key(4)));

  // Keys 1 to 3 are tried and fail before key 4 opens it, so all four are in the memo afterwards.
  EXPECT_EQ(*try_legacy_keys(custody, by4, account, salt), "by key 4");
  EXPECT_EQ(custody.field_key_memo_size(), 4u);

  auto none = try_legacy_keys(custody, "plain 13800138000", account, salt);
  ASSERT_FALSE(none);
  // The message gives the account and the length of the text, 6 + 11 = 17 characters, but not the
  // text itself.
  EXPECT_EQ(none.error(), "四把密钥均无法解密（matchmaker_id=42, 长度=17）");
  EXPECT_EQ(*try_legacy_keys(custody, "", account, salt), "");
}

TEST_F(FieldCryptoTest, LegacyDecryptionTriesEveryPairThenThePlainTextTest) {
  CloudSalt other{};
  std::string inner = *encrypt_to_base64(key_n(1), as_bytes("13800138000"));
  // The Base64 text of a sealed value is sealed once more. Opening it removes one layer and leaves
  // something that again looks sealed, which is what the flag reports.
  std::string twice = *encrypt_to_base64(key_n(1), as_bytes(inner));
  // The pair that fits comes second, so success shows that a failed pair does not end the search,
  // and pair_index, counted from 0, is 1.
  std::vector<std::pair<CloudSalt, std::int64_t>> pairs = {{other, 9}, {salt, account}};

  auto out = decrypt_with_legacy_keys(custody, "phone", inner, pairs);
  EXPECT_TRUE(out.decryptable && out.decrypted);
  EXPECT_EQ(out.text, "13800138000");
  EXPECT_EQ(out.pair_index, 1u);
  EXPECT_FALSE(out.looks_double_encrypted);
  EXPECT_TRUE(decrypt_with_legacy_keys(custody, "phone", twice, pairs).looks_double_encrypted);

  // No key opens this, but it has the shape of a phone number, so it is accepted unchanged:
  // decryptable without having been decrypted. "abc" fails the shape test too and is reported as
  // not decryptable.
  auto plain = decrypt_with_legacy_keys(custody, "phone", "138 0013 8000", pairs);
  EXPECT_TRUE(plain.decryptable);
  EXPECT_FALSE(plain.decrypted);
  EXPECT_EQ(plain.text, "138 0013 8000");
  EXPECT_FALSE(decrypt_with_legacy_keys(custody, "phone", "abc", pairs).decryptable);
  // The ideographic space counts as blank like the ordinary one, and a blank value comes back as
  // an empty text.
  auto blank = decrypt_with_legacy_keys(custody, "qq", " \u3000", pairs);
  EXPECT_TRUE(blank.decryptable);
  EXPECT_EQ(blank.text, "");
}

TEST(PlaintextSensitiveValues, AcceptTheShapesOfEachField) {
  // The shape depends on the field: "abc" is refused as a wechat name, while email takes free
  // text. Separators and a country code are allowed in phone numbers, but the digits that remain
  // must be enough.
  struct Case {
    const char* field;
    const char* value;
    bool plain;
  } cases[] = {
      {"phone", "13800138000", true},     {"phone", "+86 138-0013-8000", true},
      {"phone", "(010) 1234 5678", true}, {"phone", "123", false},
      {"phone", "1380013800x", false},    {"phone", "86123456", false},  // 6 digits after the country code
      {"wechat", "wx_user-01", true},     {"wechat", "13800138000", true},
      {"wechat", "1abcdefg", false},      {"wechat", "abc", false},
      {"qq", "123456", true},             {"qq", "a@b.c", true},
      {"qq", "a @b", false},              {"qq", "1234", false},
      {"qq", "averylongname@example.com", true}, {"qq", "averylongnamewithoutat", false},
      {"email", "anything at all", true}, {"phone", "  ", true},
      {"otherSocialMedia", "微博 @someone", true},
      {"otherSocialMedia", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", false},  // 28 bytes: a sealed value
      {"otherSocialMedia", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", true},      // 25 bytes: too short to be one
  };
  for (const auto& c : cases) EXPECT_EQ(is_plaintext_sensitive_value(c.field, c.value), c.plain) << c.field << " " << c.value;
}

TEST_F(FieldCryptoTest, TolerantDecryptPassesPlainValuesThroughWithOneWarning) {
  std::string by3 = *encrypt_to_base64(key_n(3), as_bytes("label key 3"));
  EXPECT_EQ(*tolerant_decrypt(custody, by3, account), "label key 3");
  // The rows reach three different stages: 11 characters are no whole number of Base64 groups,
  // "abcd" decodes to just 3 bytes, and the last is well formed but sealed under a foreign key.
  struct Case {
    std::string text;
    const char* warning;
  } cases[] = {
      {"13800138000", "[解密] 检测到非 Base64 格式数据，按明文处理（兼容模式）"},
      {"abcd", "[解密] 数据长度不足，按明文处理（兼容模式）"},
      {*encrypt_to_base64(random_key(), as_bytes("x")), "[解密] AES-GCM 解密失败，按明文处理（兼容模式）"},
  };
  for (const auto& c : cases) {
    log::Capture logs;
    // The result is the input itself, so the caller cannot see from it that nothing was decrypted.
    // The warning is the one sign of it.
    EXPECT_EQ(*tolerant_decrypt(custody, c.text, account), c.text);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
  }
}

TEST_F(FieldCryptoTest, QueuePayloadsRoundTripAndStayReadableAsPlainRows) {
  auto q = encrypt_queue_payload(custody, R"({"event":"member"})");
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->starts_with("q1:"));
  EXPECT_EQ(*decrypt_queue_payload(custody, *q), R"({"event":"member"})");
  // Only the whole prefix "q1:" marks a sealed payload. "q" and "q1" lack the colon and are
  // returned as they are, like the old JSON row.
  for (std::string_view plain : {"", "q", "q1", R"({"old":"row"})"}) EXPECT_EQ(*decrypt_queue_payload(custody, plain), plain);

  using K = QueueDecryptError::Kind;
  // Once the prefix is there, nothing falls back to plain text: a damaged payload is Corrupt.
  // Three bytes fail the length check, while 20 bytes pass it and fail the authentication.
  struct Case {
    std::string stored;
    std::string message;
  } cases[] = {
      {"q1:%%%", "非法 Base64: Invalid symbol 37, offset 0."},
      {"q1:AAAA", "数据长度不足（3 字节）"},
      {"q1:" + base64_encode(Bytes(20, 0)), "AES-GCM 认证失败"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_queue_payload(custody, c.stored);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::Corrupt);
    EXPECT_EQ(r.error().message, c.message);
  }

  // Under another master key the payload no longer opens.
  custody.clear_key_caches();
  ASSERT_TRUE(master_entry().set_password(hex_encode(random_key().view())));
  auto changed = decrypt_queue_payload(custody, *q);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, K::Corrupt);
  EXPECT_EQ(changed.error().message, "AES-GCM 认证失败");

  // Without any key the payload cannot be judged: the key is unavailable, not the data corrupt.
  custody.clear_key_caches();
  test::write_file(store_file, "broken");
  // The lookup falls back to this backup when the store is unreadable, so both have to be unusable
  // before the key counts as unavailable.
  std::filesystem::remove(data / "master_key_cache.json");
  auto unavailable = decrypt_queue_payload(custody, *q);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().kind, K::KeyUnavailable);
}

}  // namespace
}  // namespace corvalen::crypto
