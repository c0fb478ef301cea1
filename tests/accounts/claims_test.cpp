// The pieces of the login state that need no cloud: claims read from a stored token, the
// environment override, the endorsement's age rule, the cloud conventions' small helpers.
#include <gtest/gtest.h>

#include "domain/http.hpp"
#include "domain/identity.hpp"
#include "domain/identity/endorsement_store.hpp"
#include "platform/credential_store.hpp"
#include "support/isolated_home.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

// These tests make tokens by hand and check what the login state reads from them.
// token_with_payload encodes a payload between a fixed header and the literal "sig", so the claims
// asserted here are read from tokens with no real signature. The StoredToken tests put such a
// token in the credential store, drop the cached identity and call the readers. The cached token,
// the verified identity and the environment are process-wide, so each test has to start from a
// cleared cache. The CloudConventions tests call small helpers directly and need no token.
std::string token_with_payload(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + crypto::base64url_encode(crypto::as_bytes(payload)) + ".sig";
}

// The identity cache outlives a single test, so it is cleared at both ends: before, against
// leftovers of other suites, and after, so that this suite leaves none. no_env removes
// SYNC_JWT_TOKEN for the whole test, because a set variable would be returned in place of the
// stored token.
class StoredToken : public ::testing::Test {
 protected:
  void SetUp() override { clear_identity_cache(); }
  void TearDown() override { clear_identity_cache(); }
  void store(const std::string& token) {
    // The cached token keeps being served after its stored entry changes. Without this clear, the
    // second case of a loop would still read the first case's token.
    clear_identity_cache();
    ASSERT_TRUE(platform::credential_store().entry(kSystemCredentialService, kAuthTokenEntry)->set_password(token));
  }
  IsolatedHome home;
  ScopedEnv no_env{"SYNC_JWT_TOKEN", std::nullopt};
};

// Each claim has to have the right JSON type: 12.0 and true are no account, while -5 is one.
// 9223372036854775808 is one more than the largest 64-bit signed integer and counts as missing
// instead of wrapping. For the user, the number 5 in "id" is passed over in favour of "sub", but
// an empty text in "id" is taken as it is.
TEST_F(StoredToken, TheAccountAndUserIdComeFromTheClaimsByTheirRules) {
  struct Case {
    const char* payload;
    std::optional<std::int64_t> account;
    std::optional<std::string> user;
  } cases[] = {
      {R"({"matcherDbId":"12","matcher_db_id":12,"id":5,"sub":"u-7"})", 12, "u-7"},
      {R"({"matcherDbId":12.0})", std::nullopt, std::nullopt},
      {R"({"matcherDbId":-5,"id":""})", -5, ""},
      {R"({"matcherDbId":9223372036854775808})", std::nullopt, std::nullopt},
      {R"({"matcherDbId":true,"matcher_db_id":null,"sub":"s"})", std::nullopt, "s"},
      {R"([1,2])", std::nullopt, std::nullopt},
      {R"("text")", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    store(token_with_payload(c.payload));
    auto id = current_matcher_db_id();
    if (c.account) {
      EXPECT_EQ(id, *c.account);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().message(), "JWT 中缺少 matcherDbId 字段，请重新登录");
    }
    EXPECT_EQ(current_user_id(), c.user);
  }
}

// The prefix shows which step refused the token: the count of parts, the Base64url decoding or the
// JSON parsing. An empty payload, as in "a..c", decodes to no bytes and so fails only at the JSON
// step.
TEST_F(StoredToken, MalformedTokensFailAtTheirStep) {
  struct Case {
    std::string token;
    std::string prefix;
  } cases[] = {
      {"a.b", "无效的 JWT 格式"},
      {"a.b.c.d", "无效的 JWT 格式"},
      {"a..c", "JWT payload JSON 解析失败: "},
      {"a." + crypto::base64url_encode(crypto::as_bytes("{}")) + "=.c", "JWT payload 解码失败: "},
      {"a.e30*.c", "JWT payload 解码失败: "},
      {"a.e31.c", "JWT payload 解码失败: "},  // leftover bits that are not zero
      {"a." + crypto::base64url_encode(crypto::as_bytes("{nope")) + ".c", "JWT payload JSON 解析失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto r = decode_jwt_claims(c.token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "UNKNOWN_ERROR");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The detail after the colon is left unchecked.
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
  // "e30" is the encoding of {}. Its last character 0 has the value 52, binary 110100, whose two
  // unused low bits are zero. The 1 in "e31" is 53, binary 110101, and leaves a 1 bit over, which
  // the decoder refuses.
  EXPECT_EQ(decode_jwt_claims("a.e30.c").value(), nlohmann::json::object());
}

TEST_F(StoredToken, TheEnvironmentTokenServesOnlyTheCoresOwnCalls) {
  EXPECT_EQ(current_jwt_token(), "");
  EXPECT_EQ(current_matcher_db_id().error().message(), "未登录：找不到认证凭据");
  EXPECT_EQ(current_user_id(), std::nullopt);

  std::string stored = token_with_payload(R"({"matcherDbId":9})");
  store(stored);
  {
    ScopedEnv env("SYNC_JWT_TOKEN", "from-env");
    EXPECT_EQ(current_jwt_token(), "from-env");
    // "from-env" carries no claims, yet the account is still 9: the account comes from the stored
    // token even while the variable supplies the token for calls.
    EXPECT_EQ(current_matcher_db_id(), 9);
  }
  {
    // An empty variable counts as unset here, so the stored token is returned.
    ScopedEnv empty("SYNC_JWT_TOKEN", "");
    EXPECT_EQ(current_jwt_token(), stored);
  }
  // The verified id wins over the claims; the cached token outlives its stored entry.
  set_verified_identity({7, "staff"});
  EXPECT_EQ(current_matcher_db_id(), 7);
  ASSERT_TRUE(platform::credential_store().entry(kSystemCredentialService, kAuthTokenEntry)->delete_credential());
  EXPECT_EQ(current_jwt_token(), stored);
  set_verified_identity({std::nullopt, "staff"});
  // A verified identity without an id falls back to the claims. The stored entry is already
  // deleted, so the 9 comes from the cached token.
  EXPECT_EQ(current_matcher_db_id(), 9);
}

// Seven days are 7 * 86400 = 604800 seconds, and that age is still accepted; 604801 is the first
// that is not. The log message counts whole days, so 604801 / 86400 prints as 7 on both sides. An
// endorsement also holds only for the token whose SHA-256 it carries.
TEST_F(StoredToken, AnEndorsementIsValidForExactlySevenDaysOfItsOwnToken) {
  const std::uint64_t t = 1'900'000'000;
  auto hash = crypto::hex_encode(crypto::sha256(crypto::as_bytes("tok")));
  store_role_endorsement(nlohmann::json{{"endorsed_at", t}, {"role", "admin"}, {"token_hash", hash}}.dump());
  EXPECT_EQ(restore_role_from_endorsement("tok", t + 604800), "admin");
  EXPECT_EQ(restore_role_from_endorsement("tok", t - 100), "admin");  // clock set back
  {
    log::Capture capture;
    EXPECT_EQ(restore_role_from_endorsement("tok", t + 604801), std::nullopt);
    EXPECT_TRUE(capture.contains("[RBAC] 本地角色背书已过期（7 天 > 7 天），需联网重新校验"));
  }
  EXPECT_EQ(restore_role_from_endorsement("other", t), std::nullopt);

  // Members in another order with extras are read; damaged forms give nothing.
  store_role_endorsement(R"({"token_hash":")" + hash + R"(","x":1,"role":"staff","endorsed_at":)" +
                         std::to_string(t) + "}");
  EXPECT_EQ(restore_role_from_endorsement("tok", t), "staff");
  for (std::string bad : {std::string("not json"), R"({"token_hash":")" + hash + R"("})",
                          R"({"endorsed_at":-1,"role":"admin","token_hash":")" + hash + R"("})",
                          R"({"endorsed_at":1.5,"role":"admin","token_hash":")" + hash + R"("})",
                          R"({"role":"admin","role":"staff","token_hash":")" + hash + R"("})"}) {
    SCOPED_TRACE(bad);
    store_role_endorsement(bad);
    EXPECT_EQ(restore_role_from_endorsement("tok", t), std::nullopt);
  }
  // Without endorsed_at the age is the whole epoch; an upper-case digest is another digest.
  store_role_endorsement(R"({"role":"admin","token_hash":")" + hash + R"("})");
  EXPECT_EQ(restore_role_from_endorsement("tok", t), std::nullopt);
  std::string upper = hash;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  store_role_endorsement(nlohmann::json{{"endorsed_at", t}, {"role", "admin"}, {"token_hash", upper}}.dump());
  EXPECT_EQ(restore_role_from_endorsement("tok", t), std::nullopt);
}

TEST(CloudConventions, BaseAddressFollowsTheEnvironmentOnEveryCall) {
  {
    ScopedEnv unset("CLOUD_PROXY_URL", std::nullopt);
    EXPECT_EQ(cloud_base_url(), kDefaultCloudEndpoint);
  }
  {
    ScopedEnv set("CLOUD_PROXY_URL", "http://127.0.0.1:1/");
    EXPECT_EQ(cloud_base_url(), "http://127.0.0.1:1/");
  }
  {
    ScopedEnv empty("CLOUD_PROXY_URL", "");
    // Unlike the token variable, an empty address is used as given and does not bring back the
    // default.
    EXPECT_EQ(cloud_base_url(), "");
  }
  ScopedEnv unset("CLOUD_PROXY_URL", std::nullopt);
  EXPECT_EQ(cloud_base_url(), kDefaultCloudEndpoint);
  EXPECT_EQ(without_trailing_slashes("http://h//"), "http://h");
  // Equal addresses show that both calls return the same client object.
  EXPECT_EQ(&http_client(), &http_client());
}

// The code has to be a text member of the outermost object. A number, a nested code, an array, an
// empty body or plain text gives nothing, without an error.
TEST(CloudConventions, ErrorCodeIsOnlyATopLevelText) {
  EXPECT_EQ(cloud_error_code(R"({"code":"DEVICE_LIMIT_REACHED","message":"..."})"), "DEVICE_LIMIT_REACHED");
  for (const char* body : {R"({"code":403})", R"({"error":{"code":"X"}})", "", "busy", R"(["code"])"})
    EXPECT_EQ(cloud_error_code(body), std::nullopt) << body;
}

TEST(CloudConventions, RetryWaitsBetweenAttemptsAndReturnsTheLastFailure) {
  log::Capture capture;
  int runs = 0;
  auto r = retry_with_backoff("红娘身份同步", 2, [&]() -> std::expected<int, std::string> {
    ++runs;
    return std::unexpected("failure " + std::to_string(runs));
  });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(r, std::unexpected(std::string("failure 2")));
  // Two attempts have one wait between them, so one line is logged; the last failure is returned
  // without a line of its own.
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.contains("[Sync] 红娘身份同步 attempt 1/2 failed. Retrying in 1s..."));

  runs = 0;
  // The first run returns 1, which is a success, so the other two attempts are not made.
  auto ok = retry_with_backoff("x", 3, [&]() -> std::expected<int, std::string> { return ++runs; });
  EXPECT_EQ(ok, 1);
}

}  // namespace
}  // namespace corvalen::test
