#include "commands/crm/sensitive_republish.hpp"

#include <vector>

#include <fmt/format.h>

#include "commands/cloud_salt/salt_fetch.hpp"
#include "commands/crm/crm_core.hpp"
#include "domain/owner_chain.hpp"
#include "commands/crm/sensitive.hpp"
#include "sync/sync_hooks/member_created.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

// The background task logs as the sensitive-values module that starts it, the routine as the
// backfills whose publish path it shares.
constexpr std::string_view kTaskTarget = "corvalen::commands::crm::sensitive";
constexpr std::string_view kRoutineTarget = "corvalen::sync::commands::backfill";

using Decision = sync::SensitivePublishDecision;

AppResult<std::vector<models::Member>> select_pending_members(const db::PoolHandle& pool) {
  auto failed = [](const std::string& why) {
    return fail(AppError::database(fmt::format("捞取待补发客户失败: {}", why)));
  };
  auto conn = pool->acquire();
  if (!conn) return failed(conn.error());
  auto st = (*conn)->prepare(fmt::format("{} AND sensitive_sync_pending IS NOT NULL", MEMBER_SELECT_SQL));
  if (!st) return failed(st.error());
  std::vector<models::Member> members;
  for (;;) {
    auto more = st->step();
    if (!more) return failed(more.error());
    if (!*more) break;
    auto member = member_from_row(*st);
    if (!member) return failed(member.error());
    members.push_back(std::move(*member));
  }
  return members;
}

}  // namespace

std::string republish_event_id(const models::Member& member, std::int64_t target, const Decision& decision) {
  const bool plaintext = decision.kind == Decision::Kind::PlaintextV2;
  std::string fields;
  if (plaintext) {
    for (const auto& key : decision.unavailable_keys) {
      if (!fields.empty()) fields += "-";
      fields += key;
    }
  }
  if (fields.empty()) fields = "all";
  return fmt::format("republish-{}-{}-{}-{}{}", member.client_uid.value_or(""), target, member.sensitive_revision,
                     fields, plaintext ? "-pv2" : "");
}

AppResult<std::uint32_t> republish_pending_sensitive_members(const db::PoolHandle& pool, std::int64_t account_id) {
  auto members = select_pending_members(pool);
  if (!members) return fail(members.error());
  // One lookup serves the whole run; a failure only holds back the account's own members.
  const auto parent = resolve_parent_matchmaker(pool, account_id);

  std::uint32_t count = 0;
  for (auto& member : *members) {
    auto decision = classify_sensitive_for_publish(member);
    if (decision.kind == Decision::Kind::Defer) continue;
    if (!member.matchmaker_id) continue;
    std::int64_t target = *member.matchmaker_id;
    if (target == account_id) {
      if (!parent) continue;
      if (!*parent) {
        // Nobody above this account holds its members: nothing is owed.
        (void)clear_sensitive_sync_pending(pool, member.id);
        continue;
      }
      target = **parent;
    }
    std::string event_id = republish_event_id(member, target, decision);
    nlohmann::json data = sync::build_member_payload(member, decision);
    if (!member.client_uid || member.client_uid->empty()) {
      log::warn(kRoutineTarget, "[Sync] 补发客户 {} 没有 client_uid，标记清除（发出去必被拒）", member.id);
      if (auto r = clear_sensitive_sync_pending(pool, member.id); !r) return fail(r.error());
      continue;
    }
    if (auto published = sync::publish_event_from_backfill(std::move(event_id), std::move(data), pool, account_id, target);
        !published) {
      log::warn(kRoutineTarget, "[Sync] 补发客户 {} 失败，保留待发标记: {}", member.id, published.error());
      continue;
    }
    const bool left_out = decision.kind == Decision::Kind::PlaintextV2 && !decision.unavailable_keys.empty();
    auto marked = left_out ? set_sensitive_sync_pending(pool, "unreadable", member.id)
                           : clear_sensitive_sync_pending(pool, member.id);
    if (!marked) return fail(marked.error());
    ++count;
  }
  return count;
}

void sensitive_republish_task(const db::PoolHandle& pool, std::int64_t account_id) {
  if (!refresh_cloud_salt(pool)) {
    log::warn(kTaskTarget, "[Sync] 自愈刷新未取到盐，待发标记保留");
    return;
  }
  auto count = republish_pending_sensitive_members(pool, account_id);
  if (!count) {
    log::warn(kTaskTarget, "[Sync] 补发推迟过的客户失败: {}", count.error().to_string());
  } else if (*count > 0) {
    log::info(kTaskTarget, "[Sync] 盐就绪，已补发 {} 位客户的敏感字段", *count);
  }
}

}  // namespace corvalen
