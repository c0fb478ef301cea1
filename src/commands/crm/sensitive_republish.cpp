#include "commands/crm/sensitive_republish.hpp"

#include "commands/cloud_salt/salt_fetch.hpp"
#include "runtime/task_owner.hpp"
#include "sync/commands/backfill.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

// The task logs as the sensitive-values module that starts it (the routine logs as the backfills).
constexpr std::string_view kTarget = "corvalen::commands::crm::sensitive";

}  // namespace

void spawn_sensitive_republish(db::PoolHandle pool, std::int64_t account_id) {
  runtime::account_tasks().spawn("sensitive_republish",
                                 [pool = std::move(pool), account_id] { sensitive_republish_task(pool, account_id); });
}

void sensitive_republish_task(const db::PoolHandle& pool, std::int64_t account_id) {
  if (!refresh_cloud_salt(pool)) {
    log::warn(kTarget, "[Sync] 自愈刷新未取到盐，待发标记保留");
    return;
  }
  auto count = republish_pending_sensitive_members(pool, account_id);
  if (!count) {
    log::warn(kTarget, "[Sync] 补发推迟过的客户失败: {}", count.error().to_string());
  } else if (*count > 0) {
    log::info(kTarget, "[Sync] 盐就绪，已补发 {} 位客户的敏感字段", *count);
  }
}

}  // namespace corvalen
