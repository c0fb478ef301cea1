#include "sync/commands/restore_backfill.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db_pool/write_transaction.hpp"
#include "domain/owner_chain.hpp"
#include "sync/appliers/restore_request.hpp"
#include "sync/commands/backfill.hpp"
#include "sync/sync_hooks/outbound.hpp"
#include "sync/work_order_delivery.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::commands::restore_backfill";

std::optional<std::int64_t> read_number(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> owed_request(const db::PoolHandle& pool) {
  auto conn = pool->acquire();
  auto row = conn ? (*conn)->query_text("SELECT value FROM settings WHERE key = ?", kRestoreRequestOwedKey)
                  : db::DbValue<std::optional<std::string>>(std::unexpected(conn.error()));
  if (!row) {
    log::warn(kTarget, "[Sync] 读取恢复后的补发请求标记失败: {}", row.error());
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  return read_number(**row);
}

// One "backfill_requested" per colleague the restored account exchanges clients with, queued
// together with the removal of the mark, so that each goes out once.
void queue_restore_requests(const db::PoolHandle& pool, std::int64_t own) {
  const auto generation = owed_request(pool);
  if (!generation) return;
  auto parent = resolve_parent_matchmaker(pool, own);
  auto children = fetch_child_matchmaker_ids(pool, own);
  if (!parent || !children) {
    log::warn(kTarget, "[Sync] 恢复后的补发请求：读不出上下级，下一轮再发: {}",
              (!parent ? parent.error() : children.error()).message());
    return;
  }
  std::vector<std::int64_t> peers = std::move(*children);
  if (*parent) peers.insert(peers.begin(), **parent);

  auto tx = db::WriteTransaction::begin(pool);
  if (!tx) {
    log::warn(kTarget, "[Sync] 恢复后的补发请求：开启事务失败，下一轮再发: {}", tx.error());
    return;
  }
  for (std::int64_t peer : peers) {
    sync::SyncEvent request = sync::new_sync_event(
        sync::kBackfillRequestedEvent, nlohmann::json{{sync::kRestoreGenerationKey, *generation}}, own);
    request.event_id = sync::backfill_request_event_id(*generation, peer);
    if (auto queued = sync::publish_stamped_event(tx->connection(), request, own, peer); !queued || !queued->queued) {
      log::warn(kTarget, "[Sync] 恢复后的补发请求：给 {} 的请求未能入队，下一轮再发: {}", peer,
                queued ? std::string("no row") : queued.error().message);
      return;
    }
  }
  if (auto removed = tx->connection().execute("DELETE FROM settings WHERE key = ?", kRestoreRequestOwedKey); !removed) {
    log::warn(kTarget, "[Sync] 恢复后的补发请求：清除标记失败，下一轮再发: {}", removed.error());
    return;
  }
  if (auto done = tx->commit(); !done) {
    log::warn(kTarget, "[Sync] 恢复后的补发请求：提交失败，下一轮再发: {}", done.error());
    return;
  }
  log::info(kTarget, "[Sync] 恢复备份后向 {} 位同事请求补发（世代 {}）", peers.size(), *generation);
}

struct OwedAnswer {
  std::int64_t requester = 0;
  std::int64_t generation = 0;
  std::string key;
};

std::vector<OwedAnswer> owed_answers(const db::PoolHandle& pool) {
  std::vector<OwedAnswer> owed;
  auto conn = pool->acquire();
  if (!conn) {
    log::warn(kTarget, "[Sync] 读取待答的补发请求失败: {}", conn.error());
    return owed;
  }
  auto st = (*conn)->prepare("SELECT key, value FROM settings WHERE substr(key, 1, ?) = ?");
  if (!st) {
    log::warn(kTarget, "[Sync] 读取待答的补发请求失败: {}", st.error());
    return owed;
  }
  st->bind_all(static_cast<std::int64_t>(sync::kRestoreAnswerOwedPrefix.size()), sync::kRestoreAnswerOwedPrefix);
  for (;;) {
    auto more = st->step();
    if (!more) {
      log::warn(kTarget, "[Sync] 读取待答的补发请求失败: {}", more.error());
      return {};
    }
    if (!*more) return owed;
    std::string key = st->get_text(0);
    auto requester = read_number(std::string_view(key).substr(sync::kRestoreAnswerOwedPrefix.size()));
    auto generation = read_number(st->get_text(1));
    if (requester && generation) owed.push_back({*requester, *generation, std::move(key)});
  }
}

// The answer to one request: the clients first (each delivered now or counted as failed); only
// once none failed, the work orders are queued and the note removed in one transaction (unless a
// newer request came meanwhile), so that they go out once.
void answer_request(const db::PoolHandle& pool, std::int64_t own, const OwedAnswer& owed) {
  auto clients = backfill_for_restore(pool, own, owed.requester, owed.generation);
  if (!clients) {
    log::warn(kTarget, "[Sync] 给 {} 的恢复补发失败，下一轮再试: {}", owed.requester, clients.error().to_string());
    return;
  }
  if (clients->failed > 0) return;
  auto tx = db::WriteTransaction::begin(pool);
  if (!tx) {
    log::warn(kTarget, "[Sync] 给 {} 的工单补发：开启事务失败，下一轮再试: {}", owed.requester, tx.error());
    return;
  }
  std::size_t legs = 0;
  if (!clients->unrelated) {
    auto restated = sync::restate_work_orders_to(tx->connection(), own, owed.requester);
    if (!restated) {
      log::warn(kTarget, "[Sync] 给 {} 的工单补发失败，下一轮再试: {}", owed.requester, restated.error());
      return;
    }
    legs = *restated;
  }
  auto removed = tx->connection().execute("DELETE FROM settings WHERE key = ? AND value = ?", owed.key,
                                          std::to_string(owed.generation));
  if (!removed) {
    log::warn(kTarget, "[Sync] 给 {} 的恢复补发：清除待答标记失败，下一轮再试: {}", owed.requester, removed.error());
    return;
  }
  if (auto done = tx->commit(); !done) {
    log::warn(kTarget, "[Sync] 给 {} 的恢复补发：提交失败，下一轮再试: {}", owed.requester, done.error());
    return;
  }
  if (legs > 0) log::info(kTarget, "[Sync] 给 {} 的恢复补发：工单与进展 {} 封已排队", owed.requester, legs);
}

}  // namespace

std::int64_t new_restore_generation() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void run_restore_exchange(const db::PoolHandle& pool, std::int64_t own) {
  queue_restore_requests(pool, own);
  for (const OwedAnswer& owed : owed_answers(pool)) answer_request(pool, own, owed);
}

}  // namespace corvalen
