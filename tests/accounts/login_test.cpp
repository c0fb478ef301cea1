// Login through set_auth_token against the stand-in: the cloud's role decides, a refusal empties
// the login state and the endorsement, and an endorsement of the same token stands in for at most
// seven days while the cloud cannot be reached.
#include <gtest/gtest.h>

#include "domain/http.hpp"
#include "domain/identity.hpp"
#include "domain/identity/endorsement_store.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/ipc.hpp"
#include "support/isolated_home.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

// Logs in through the `set_auth_token` command and then reads the outcome from the process's
// identity state and the stored endorsement. A token's shape is checked first, then the cloud is
// asked, and only when it gives no usable answer does an endorsement of the same token count.
// `login` builds the command's arguments and `endorse` plants a record of a chosen age. The
// identity cache is process-wide, so it is cleared around each test, and the cloud's address
// reaches the command through an environment variable.
class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_identity_cache();
    tenant = cloud.create_tenant("王老板", {"李红娘"});
  }
  void TearDown() override { clear_identity_cache(); }

  IpcReply login(const std::string& token, std::optional<std::int64_t> id, std::optional<std::string> claimed = {}) {
    nlohmann::json args = {{"token", token}};
    // Arguments not given are left out of the object altogether, so the command sees them as
    // missing and not as null.
    if (id) args["matcherDbId"] = *id;
    if (claimed) args["claimedRole"] = *claimed;
    return invoke(app, "set_auth_token", args);
  }

  // Writes an endorsement of `role` for `token` made `age_seconds` ago.
  static void endorse(const std::string& token, const std::string& role, std::int64_t age_seconds) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The record names its token only by the SHA-256 of the token's text, which is how a later
    // login tells whether the endorsement is its own. Subtracting the age from now dates it back:
    // 5 days puts `endorsed_at` 432000 seconds in the past.
    nlohmann::json record = {{"endorsed_at", now.count() - age_seconds},
                             {"role", role},
                             {"token_hash", crypto::hex_encode(crypto::sha256(crypto::as_bytes(token)))}};
    store_role_endorsement(record.dump());
  }

  IsolatedHome home;
  CloudStandIn cloud;
  // Declared after `cloud`, whose address it needs, and destroyed before it.
  ScopedEnv proxy{"CLOUD_PROXY_URL", cloud.base_url()};
  TestApp app;
  CloudTenant tenant;
};

constexpr std::int64_t kDay = 86400;

TEST_F(Login, TheCloudsRoleTextDecidesAndIsEndorsedInCanonicalForm) {
  // The cloud's text is matched without regard to case, and "test" is another word for admin.
  // Login state and endorsement both hold the canonical word, not the cloud's spelling.
  struct Case {
    std::string cloud_role;
    std::string expected;
  } cases[] = {{"test", "admin"}, {"TEST", "admin"}, {"admin", "admin"}, {"Staff", "staff"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cloud_role);
    cloud.set_role(tenant.admin.matcher_db_id, c.cloud_role);
    auto r = login(tenant.admin.token, tenant.admin.matcher_db_id);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(current_verified_role(), c.expected);
    EXPECT_EQ(current_matcher_db_id(), tenant.admin.matcher_db_id);
    // With no endorsement stored this parses to a JSON null, and the lookups below then fail as
    // comparisons instead of throwing.
    auto endorsement = nlohmann::json::parse(load_role_endorsement().value_or("null"));
    EXPECT_EQ(endorsement["role"], c.expected);
    EXPECT_EQ(endorsement["token_hash"], crypto::hex_encode(crypto::sha256(crypto::as_bytes(tenant.admin.token))));
    EXPECT_EQ(require_admin("修改红娘信息").has_value(), c.expected == "admin");
  }
}

TEST_F(Login, ARoleOutsideTheVocabularyEmptiesTheLoginState) {
  // A successful login first, so that there is a role and an endorsement for the refusal to
  // remove.
  ASSERT_TRUE(login(tenant.admin.token, tenant.admin.matcher_db_id).ok);
  cloud.set_role(tenant.admin.matcher_db_id, "boss");
  auto r = login(tenant.admin.token, tenant.admin.matcher_db_id);
  ASSERT_FALSE(r.ok);
  // An unknown role is reported as a plain error and not as FORBIDDEN, though it clears the state
  // just the same.
  EXPECT_EQ(r.value, (nlohmann::json{{"error", "UNKNOWN_ERROR"}, {"message", "错误: 无效的角色: boss"}}));
  EXPECT_FALSE(current_verified_role().has_value());
  EXPECT_FALSE(load_role_endorsement().has_value());
}

TEST_F(Login, ATokenTheCloudRefusesGivesForbiddenAndDeletesTheEndorsement) {
  // An expired token and one whose payload was rewritten after signing are both refused with 401.
  auto forged = tenant.staff[0].token;
  // The claims are the middle of three dot-separated segments. For "h.p.s" the dots are at 1 and
  // 3, so the cut is `substr(2, 1)`, which is "p".
  auto first = forged.find('.'), last = forged.rfind('.');
  auto claims = nlohmann::json::parse(crypto::as_string(*crypto::base64url_decode(forged.substr(first + 1, last - first - 1))));
  claims["role"] = "admin";
  // Header and signature are kept with their dots and only the claims change, so the signature no
  // longer matches what it signed.
  forged = forged.substr(0, first + 1) + crypto::base64url_encode(crypto::as_bytes(claims.dump())) + forged.substr(last);

  // The first token ran out 60 seconds ago.
  for (const auto& token : {cloud.token(tenant.admin.matcher_db_id, -60), forged}) {
    // Each round logs in afresh, since the refusal in the round before emptied the state this one
    // has to see emptied.
    ASSERT_TRUE(login(tenant.admin.token, tenant.admin.matcher_db_id).ok);
    ASSERT_TRUE(load_role_endorsement().has_value());
    // No account id is passed, so the refusal cannot come from a mismatch between the id and the
    // token.
    auto r = login(token, std::nullopt);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["error"], "FORBIDDEN");
    EXPECT_EQ(r.value["message"], "权限拒绝: 云端拒绝了该凭据（HTTP 401 Unauthorized）");
    EXPECT_FALSE(current_verified_role().has_value());
    EXPECT_FALSE(load_role_endorsement().has_value());
  }
}

TEST_F(Login, WithTheCloudDownAFiveDayOldEndorsementLogsInAndAnEightDayOldOneIsRefused) {
  cloud.stop();
  endorse(tenant.admin.token, "admin", 5 * kDay);
  {
    log::Capture capture;
    auto r = login(tenant.admin.token, tenant.admin.matcher_db_id);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(current_verified_role(), "admin");
    EXPECT_TRUE(capture.contains("[RBAC] 云端不可达，按本地背书恢复角色: admin"));
  }
  // The offline login leaves the endorsement as it was: still five days old.
  auto kept = nlohmann::json::parse(load_role_endorsement().value_or("{}"));
  // Had the offline login renewed the record, `endorsed_at` would be about now and this would
  // fail. Comparing with four days leaves a day of slack; renewal would let one endorsement last
  // for ever without the cloud.
  EXPECT_LT(kept["endorsed_at"].get<std::int64_t>(), std::chrono::duration_cast<std::chrono::seconds>(
                                                           std::chrono::system_clock::now().time_since_epoch())
                                                               .count() - 4 * kDay);

  endorse(tenant.admin.token, "admin", 8 * kDay);
  log::Capture capture;
  auto r = login(tenant.admin.token, tenant.admin.matcher_db_id);
  ASSERT_FALSE(r.ok);
  // The message joins both causes: why the cloud could not be asked, and that no local record
  // could stand in.
  EXPECT_EQ(r.value, (nlohmann::json{{"error", "FORBIDDEN"},
                                     {"message",
                                      "权限拒绝: 身份校验请求失败: Couldn't connect to server；"
                                      "本机也没有这串凭据的校验记录，请联网后重新登录"}}));
  EXPECT_TRUE(capture.contains("[RBAC] 本地角色背书已过期（8 天 > 7 天），需联网重新校验"));
  EXPECT_FALSE(current_verified_role().has_value());
  // The expired endorsement is deleted, and the role restored by the earlier offline login is gone
  // as well.
  EXPECT_FALSE(load_role_endorsement().has_value());
}

TEST_F(Login, AServerErrorFallsBackOnlyToAnEndorsementOfTheSameToken) {
  cloud.fault("/api/user/identity", 500);
  // Account and role fit and the record is fresh, but its hash is that of a different token, so it
  // does not help this login.
  endorse(cloud.token(tenant.admin.matcher_db_id, 3600), "admin", kDay);  // another token of the account
  auto r = login(tenant.admin.token, tenant.admin.matcher_db_id);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"],
            "权限拒绝: 身份校验异常: HTTP 500；本机也没有这串凭据的校验记录，请联网后重新登录");

  // A success body that is not JSON counts as unreachable too; an empty role is a refusal.
  endorse(tenant.admin.token, "staff", kDay);
  cloud.fault("/api/user/identity", 200, "<html>");
  ASSERT_TRUE(login(tenant.admin.token, tenant.admin.matcher_db_id).ok);
  EXPECT_EQ(current_verified_role(), "staff");
  // This is a readable answer and therefore a verdict: the matching endorsement is not used as a
  // fallback, and it is deleted.
  cloud.fault("/api/user/identity", 200, R"({"role":""})");
  r = login(tenant.admin.token, tenant.admin.matcher_db_id);
  EXPECT_EQ(r.value["message"], "权限拒绝: 云端未返回有效角色");
  EXPECT_FALSE(load_role_endorsement().has_value());
}

TEST_F(Login, AnIdentityCheckThatDoesNotAnswerInTimeCountsAsUnreachable) {
  // The limit shortened from its 5 s; the stand-in holds the reply far past it (and lets it go
  // when it stops).
  ASSERT_EQ(identity_time_limit(), kIdentityTimeout);
  set_identity_time_limit(std::chrono::milliseconds(300));
  // The limit is process-wide. A destructor restores it even when a failing ASSERT leaves the test
  // early.
  struct Restore {
    ~Restore() { set_identity_time_limit(kIdentityTimeout); }
  } restore;
  // The reply is held for 60,000 ms, 200 times the 300 ms limit, so the login has to give up by
  // itself.
  cloud.fault("/api/user/identity", 0, std::nullopt, 1, 60'000);
  endorse(tenant.admin.token, "admin", kDay);
  log::Capture capture;
  auto r = login(tenant.admin.token, tenant.admin.matcher_db_id);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(current_verified_role(), "admin");
  EXPECT_TRUE(capture.contains("[RBAC] 云端不可达，按本地背书恢复角色: admin"));
}

TEST_F(Login, ABaseAddressEndingInASlashReachesNoIdentityEndpoint) {
  // The identity path is appended to the base as it stands, so "//api/user/identity" is asked for,
  // which the cloud does not answer as the identity endpoint: no role is confirmed.
  ScopedEnv slash("CLOUD_PROXY_URL", cloud.base_url() + "/");
  auto r = login(tenant.admin.token, tenant.admin.matcher_db_id);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["error"], "FORBIDDEN");
  EXPECT_FALSE(current_verified_role().has_value());
}

TEST_F(Login, ATokenNamingAnotherAccountIsRefusedAndClearsTheLoginState) {
  ASSERT_TRUE(login(tenant.admin.token, tenant.admin.matcher_db_id).ok);
  // The staff token is genuine, so the cloud accepts it; the refusal comes from comparing its
  // account with the id passed in.
  auto r = login(tenant.staff[0].token, tenant.admin.matcher_db_id);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["error"], "FORBIDDEN");
  EXPECT_EQ(r.value["message"], fmt::format("权限拒绝: 凭据所属账号 {} 与登录账号 {} 不一致，请重新登录",
                                            tenant.staff[0].matcher_db_id, tenant.admin.matcher_db_id));
  // The earlier admin login does not survive the mismatch.
  EXPECT_FALSE(current_verified_role().has_value());
  EXPECT_FALSE(load_role_endorsement().has_value());
}

TEST_F(Login, MalformedTokensAreRefusedBeforeAnyRequestAndKeepTheLoginState) {
  ASSERT_TRUE(login(tenant.admin.token, tenant.admin.matcher_db_id).ok);
  // With the cloud stopped, a token that got past the shape check would produce a connection
  // message instead of the ones expected.
  cloud.stop();
  // No text, one segment, an empty middle segment and four segments. Only three non-empty segments
  // pass.
  for (std::string token : {"", "onesegment", "a..c", "a.b.c.d"}) {
    auto r = login(token, tenant.admin.matcher_db_id);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["message"], token.empty() ? "错误: token 不能为空" : "错误: token 格式无效");
  }
  // A malformed token says nothing about the current login, so the role stays, unlike after a
  // refusal by the cloud.
  EXPECT_EQ(current_verified_role(), "admin");
}

TEST_F(Login, TheGatesFollowTheConfirmedRole) {
  // Before a login no role is confirmed, and the gate refuses for that reason, not for lack of
  // rights.
  EXPECT_EQ(require_admin("邀请红娘").error().to_string(), "权限拒绝: 角色未经过云端校验，请重新登录");
  const auto& staff = tenant.staff[0];
  {
    log::Capture capture;
    // The claimed role is only compared and logged: claiming admin still leaves this account
    // staff, as the gates below show.
    ASSERT_TRUE(login(staff.token, staff.matcher_db_id, "admin").ok);
    EXPECT_TRUE(capture.contains("[RBAC] 声明角色与云端裁定不一致: 声明=admin 裁定=staff"));
  }
  // Staff pass for their own id and fail for another's, while an admin passes for both.
  EXPECT_TRUE(require_admin_or_self(staff.matcher_db_id, "修改红娘信息").has_value());
  auto other = require_admin_or_self(tenant.admin.matcher_db_id, "修改红娘信息");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().to_string(), "错误: 权限不足：操作 '修改红娘信息' 需要管理员权限，当前角色为 Staff");

  // Without an id argument the account comes from the token's claims.
  log::Capture capture;
  // "test" is brought to its canonical form admin before the comparison, so no mismatch is logged.
  ASSERT_TRUE(login(tenant.admin.token, std::nullopt, "test").ok);
  EXPECT_FALSE(capture.contains("声明角色与云端裁定不一致"));
  EXPECT_EQ(current_matcher_db_id(), tenant.admin.matcher_db_id);
  EXPECT_TRUE(require_admin_or_self(staff.matcher_db_id, "修改红娘信息").has_value());

  // The second call finds nothing left to clear and must still succeed.
  for (int i = 0; i < 2; ++i) {
    auto r = invoke(app, "invalidate_role_cache");
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
  }
  EXPECT_FALSE(current_verified_role().has_value());
  EXPECT_FALSE(load_role_endorsement().has_value());
}

}  // namespace
}  // namespace corvalen::test
