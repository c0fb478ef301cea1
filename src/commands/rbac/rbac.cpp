/*
 * Decides which identity the program works under after a login. A token passes a shape check, then
 * a comparison of its own account claim with the account being logged in, then the cloud's verdict
 * on its role, with a stored endorsement consulted only when the cloud is unreachable. Token and
 * verified identity are recorded at the very end, after every refusal has had its chance to
 * return. Refusals after the shape check first clear the identity cache, so an earlier login does
 * not stay in force behind a failed one.
 */
#include "commands/rbac/rbac.hpp"

#include <fmt/format.h>

#include "domain/identity.hpp"
#include "models/matchmaker.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kLog = "corvalen::commands::rbac";

// Checks for exactly three non-empty parts separated by dots, without decoding them. "a.b.c"
// passes; "a.b" has two parts, and "a..c" and "a.b." each contain an empty one.
bool well_formed(std::string_view token) {
  int segments = 0;
  for (std::size_t start = 0;;) {
    auto dot = token.find('.', start);
    auto segment = token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (segment.empty()) return false;
    ++segments;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments == 3;
}

}  // namespace

AppResult<void> set_auth_token(const std::string& token, const std::optional<std::string>& claimed_role,
                               std::optional<std::int64_t> matcher_db_id) {
  if (token.empty()) return fail(AppError::unknown("token 不能为空"));
  if (!well_formed(token)) return fail(AppError::unknown("token 格式无效"));

  // The page names the account it logs in; a token that itself names another account must not be
  // recorded under that id, or every local query would run for the wrong account.
  if (matcher_db_id) {
    // Only a readable claim that differs from the given id refuses here. A token without a
    // readable account claim goes on to the cloud check.
    if (auto claims = decode_jwt_claims(token)) {
      if (auto claimed_id = account_id_claim(*claims); claimed_id && *claimed_id != *matcher_db_id) {
        clear_identity_cache();
        std::string reason = fmt::format("凭据所属账号 {} 与登录账号 {} 不一致，请重新登录", *claimed_id, *matcher_db_id);
        log::warn(kLog, "[RBAC] 身份校验被拒绝: {}", reason);
        return fail(AppError::forbidden(reason));
      }
    }
  }

  std::string role;
  auto check = verify_role_with_cloud(token);
  switch (check.outcome) {
    // A refusal by the cloud is final: the endorsement is not consulted, so it cannot overrule an
    // answer that the cloud did give.
    case CloudRoleCheck::Outcome::Rejected:
      clear_identity_cache();
      log::warn(kLog, "[RBAC] 身份校验被云端拒绝: {}", check.reason);
      return fail(AppError::forbidden(check.reason));
    case CloudRoleCheck::Outcome::Unreachable: {
      auto endorsed = restore_role_from_endorsement(token);
      if (!endorsed) {
        clear_identity_cache();
        log::warn(kLog, "[RBAC] 身份无法校验且无本地背书: {}", check.reason);
        return fail(AppError::forbidden(
            fmt::format("{}；本机也没有这串凭据的校验记录，请联网后重新登录", check.reason)));
      }
      log::info(kLog, "[RBAC] 云端不可达，按本地背书恢复角色: {}", *endorsed);
      // The restored role is used for this login but not saved again; save_role_endorsement is
      // called only after a role received from the cloud.
      role = *endorsed;
      break;
    }
    case CloudRoleCheck::Outcome::Role: {
      auto parsed = models::parse_role(check.role_text);
      if (!parsed) {
        clear_identity_cache();
        log::warn(kLog, "[RBAC] 云端返回的角色无法识别，拒绝并清空缓存: {}", check.role_text);
        return fail(parsed.error());
      }
      // The role is stored in its canonical spelling, so the endorsement, the identity and the
      // comparison with the claimed role below all use one form.
      role = std::string(models::canonical_role(*parsed));
      save_role_endorsement(token, role);
      break;
    }
  }

  // The role claimed by the page has no effect on the outcome. A mismatch or an unrecognised claim
  // is only logged, and the verified role is the one recorded.
  if (claimed_role) {
    auto claimed = models::parse_role(*claimed_role);
    if (!claimed || models::canonical_role(*claimed) != role)
      log::warn(kLog, "[RBAC] 声明角色与云端裁定不一致: 声明={} 裁定={}", *claimed_role, role);
  }
  cache_auth_token(token);
  // matcher_db_id may be empty here; the identity then carries a role without an account id.
  set_verified_identity(VerifiedIdentity{matcher_db_id, role});
  return {};
}

void register_rbac_commands(Catalogue& catalogue) {
  catalogue.add("set_auth_token", CommandKind::Task, [](CommandCall& call) {
    auto token = call.args.required<std::string>("token");
    auto claimed = call.args.optional<std::string>("claimedRole");
    auto id = call.args.optional<std::int64_t>("matcherDbId");
    return reply_with(set_auth_token(token, claimed, id));
  });
  // Takes no arguments and answers null; clearing the cache has no failure to report.
  catalogue.add("invalidate_role_cache", CommandKind::Task, [](CommandCall&) {
    clear_identity_cache();
    return CommandOutcome(nlohmann::json(nullptr));
  });
}

}  // namespace corvalen
