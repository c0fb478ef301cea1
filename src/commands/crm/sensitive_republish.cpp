#include "commands/crm/sensitive_republish.hpp"

#include "commands/cloud_salt/salt_fetch.hpp"
#include "domain/http.hpp"
#include "runtime/keyed_drain.hpp"
#include "runtime/task_owner.hpp"
#include "sync/commands/backfill.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

// The task logs as the sensitive-values module that starts it (the routine logs as the backfills).
constexpr std::string_view kTarget = "corvalen::commands::crm::sensitive";

// The republishes, keyed by the acting account, each with the pool of its latest start. One runs at
// a time: a run takes every pending member of the device, so two at once would only send the same
// members side by side; starts during a run make one more run per account once it ends.
runtime::KeyedDrain<std::int64_t, db::PoolHandle>& republish_drain() {
  static auto* drain = new runtime::KeyedDrain<std::int64_t, db::PoolHandle>(
      "sensitive_republish", runtime::KeyedDrain<std::int64_t, db::PoolHandle>::RunsOn::OwnThread, 1,
      [](std::int64_t account_id, db::PoolHandle pool) {
        // A logout breaks the run's uploads off instead of waiting for a slow relay.
        RelayStopScope relay_stop(runtime::current_stop_token());
        sensitive_republish_task(pool, account_id);
      });
  return *drain;
}

}  // namespace

void spawn_sensitive_republish(db::PoolHandle pool, std::int64_t account_id) {
  republish_drain().kick(account_id, std::move(pool));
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
