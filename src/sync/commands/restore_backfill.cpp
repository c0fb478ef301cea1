#include "sync/commands/restore_backfill.hpp"

#include <charconv>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db_pool/write_transaction.hpp"
#include "domain/owner_chain.hpp"
#include "sync/activity_log_sync.hpp"
#include "sync/appliers/restore_request.hpp"
#include "sync/attachment_payload.hpp"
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

// The colleagues a restored account exchanges clients with: its parent, then its direct
// subordinates.
std::expected<std::vector<std::int64_t>, std::string> colleagues_to_ask(const db::PoolHandle& pool, std::int64_t own) {
  auto parent = resolve_parent_matchmaker(pool, own);
  if (!parent) return std::unexpected(parent.error().message());
  auto children = fetch_child_matchmaker_ids(pool, own);
  if (!children) return std::unexpected(children.error().message());
  std::vector<std::int64_t> peers = std::move(*children);
  if (*parent) peers.insert(peers.begin(), **parent);
  return peers;
}

// One "backfill_requested" per colleague the restored account exchanges clients with, queued
// together with the removal of the mark, so that each goes out once; with each, the note that this
// device awaits that colleague's answer.
void queue_restore_requests(const db::PoolHandle& pool, std::int64_t own) {
  const auto generation = owed_request(pool);
  if (!generation) return;
  auto asked = colleagues_to_ask(pool, own);
  if (!asked) {
    log::warn(kTarget, "[Sync] 恢复后的补发请求：读不出上下级，下一轮再发: {}", asked.error());
    return;
  }
  const std::vector<std::int64_t> peers = std::move(*asked);

  auto tx = db::WriteTransaction::begin(pool);
  if (!tx) {
    log::warn(kTarget, "[Sync] 恢复后的补发请求：开启事务失败，下一轮再发: {}", tx.error());
    return;
  }
  for (std::int64_t peer : peers) {
    sync::SyncEvent request = sync::new_sync_event(
        sync::kBackfillRequestedEvent, nlohmann::json{{sync::kRestoreGenerationKey, *generation}}, own);
    request.event_id = sync::backfill_request_event_id(*generation, peer);
    if (auto queued = sync::queue_stamped_event(tx->connection(), request, own, peer); !queued || !queued->queued) {
      log::warn(kTarget, "[Sync] 恢复后的补发请求：给 {} 的请求未能入队，下一轮再发: {}", peer,
                queued ? std::string("no row") : queued.error().message);
      return;
    }
    auto awaiting = tx->connection().execute(
        "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        sync::restore_awaiting_key(peer), std::to_string(*generation));
    if (!awaiting) {
      log::warn(kTarget, "[Sync] 恢复后的补发请求：记下等待 {} 失败，下一轮再发: {}", peer, awaiting.error());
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

// The settings rows whose key is `prefix` followed by an account id, with their generation.
struct NotedGeneration {
  std::int64_t account = 0;
  std::int64_t generation = 0;
  std::string key;
};

std::vector<NotedGeneration> noted_generations(const db::PoolHandle& pool, std::string_view prefix) {
  std::vector<NotedGeneration> noted;
  auto conn = pool->acquire();
  if (!conn) {
    log::warn(kTarget, "[Sync] 读取恢复补发的记录失败: {}", conn.error());
    return noted;
  }
  auto st = (*conn)->prepare("SELECT key, value FROM settings WHERE substr(key, 1, ?) = ?");
  if (!st) {
    log::warn(kTarget, "[Sync] 读取恢复补发的记录失败: {}", st.error());
    return noted;
  }
  st->bind_all(static_cast<std::int64_t>(prefix.size()), prefix);
  for (;;) {
    auto more = st->step();
    if (!more) {
      log::warn(kTarget, "[Sync] 读取恢复补发的记录失败: {}", more.error());
      return {};
    }
    if (!*more) return noted;
    std::string key = st->get_text(0);
    auto account = read_number(std::string_view(key).substr(prefix.size()));
    auto generation = read_number(st->get_text(1));
    if (account && generation) noted.push_back({*account, *generation, std::move(key)});
  }
}

// The requester's timeline entries on the clients of `owner` held here (the clients the answer
// restates): the entries that landed here from another device, which on these clients only the
// requester sends (an entry goes to the client's owner below, or to the parent above, and is never
// relayed). Each goes to the requester alone under its anchor and the restore's generation
// ("actlog-v1-{anchor}-r{N}"), so that the relay takes it again while the requester lands it once:
// it knows the anchor of an entry it holds already. An entry landed here before landed entries
// kept their anchor goes under a digest of its content, which the requester compares by content.
// The number of entries not delivered.
std::uint32_t restate_timeline_to(const db::PoolHandle& pool, std::int64_t own, std::int64_t requester,
                                  std::int64_t owner, std::int64_t generation) {
  std::vector<sync::ActivityLogRow> rows;
  {
    auto conn = pool->acquire();
    auto st = conn ? (*conn)->prepare(
                         "SELECT al.id, al.entity_id, al.action_type, al.content, al.actor_id, al.metadata, "
                         "al.created_at, al.sync_event_uid, m.client_uid, m.matchmaker_id FROM activity_logs al "
                         "JOIN members m ON m.id = al.entity_id WHERE al.entity_type = ? AND al.origin = ? "
                         "AND m.matchmaker_id = ? AND m.client_uid IS NOT NULL AND m.client_uid != '' ORDER BY al.id")
                   : db::DbValue<db::Statement>(std::unexpected(conn.error()));
    if (!st) {
      log::warn(kTarget, "[Sync] 给 {} 的时间线补发：读取失败，下一轮再试: {}", requester, st.error());
      return 1;
    }
    st->bind_all("member", "synced", owner);
    for (;;) {
      auto more = st->step();
      if (!more) {
        log::warn(kTarget, "[Sync] 给 {} 的时间线补发：读取失败，下一轮再试: {}", requester, more.error());
        return 1;
      }
      if (!*more) break;
      rows.push_back({st->get_int(0), st->get_int(1), st->get_text(2), st->get_opt_text(3), st->get_opt_int(4),
                      st->get_opt_text(5), st->get_text(6), st->get_opt_text(7), st->get_opt_text(8),
                      st->get_opt_int(9)});
    }
  }
  std::uint32_t failed = 0;
  sync::PublishKeys keys;
  for (const sync::ActivityLogRow& row : rows) {
    const std::string anchor = row.sync_event_uid ? *row.sync_event_uid : sync::timeline_content_anchor(row);
    nlohmann::json attachments = nlohmann::json::array();
    if (auto conn = pool->acquire()) {
      attachments = sync::build_attachment_block(**conn, {sync::AttachmentSource::Kind::ActivityLog, row.id}, anchor,
                                                 requester);
    }
    auto event = sync::new_activity_log_created_event(
        sync::build_activity_log_payload(row, *row.client_uid, *row.owner_id, std::move(attachments)), own,
        sync::restated_activity_log_event_id(anchor, generation));
    if (auto published = sync::publish_event_to_receivers(std::move(event), pool, own, requester, keys); !published) {
      log::warn(kTarget, "[Sync] 给 {} 的时间线补发：活动记录 {} 未送出，下一轮再试: {}", requester, row.id,
                published.error());
      ++failed;
    }
  }
  if (!rows.empty())
    log::info(kTarget, "[Sync] 给 {} 的时间线补发（恢复世代 {}）: {} 条，未送出 {}", requester, generation, rows.size(),
              failed);
  return failed;
}

// The answer to one request: the clients first, then the requester's timeline entries on them
// (each delivered now or counted as failed); only once none failed, the work orders and the
// answer's close are queued and the note removed in one transaction (unless a newer request came
// meanwhile), so that they go out once, the close last.
void answer_request(const db::PoolHandle& pool, std::int64_t own, const NotedGeneration& owed) {
  auto clients = backfill_for_restore(pool, own, owed.account, owed.generation);
  if (!clients) {
    log::warn(kTarget, "[Sync] 给 {} 的恢复补发失败，下一轮再试: {}", owed.account, clients.error().to_string());
    return;
  }
  if (clients->failed > 0) return;
  if (!clients->unrelated &&
      restate_timeline_to(pool, own, owed.account, clients->to_parent ? own : owed.account, owed.generation) > 0)
    return;
  auto tx = db::WriteTransaction::begin(pool);
  if (!tx) {
    log::warn(kTarget, "[Sync] 给 {} 的工单补发：开启事务失败，下一轮再试: {}", owed.account, tx.error());
    return;
  }
  std::size_t legs = 0;
  if (!clients->unrelated) {
    auto restated = sync::restate_work_orders_to(tx->connection(), own, owed.account);
    if (!restated) {
      log::warn(kTarget, "[Sync] 给 {} 的工单补发失败，下一轮再试: {}", owed.account, restated.error());
      return;
    }
    legs = *restated;
    sync::SyncEvent close = sync::new_sync_event(
        sync::kBackfillRequestedEvent, nlohmann::json{{sync::kRestoreAnsweredKey, owed.generation}}, own);
    close.event_id = sync::backfill_answered_event_id(owed.generation, own, owed.account);
    if (auto queued = sync::queue_stamped_event(tx->connection(), close, own, owed.account); !queued || !queued->queued) {
      log::warn(kTarget, "[Sync] 给 {} 的恢复补发：结束通知未能入队，下一轮再试: {}", owed.account,
                queued ? std::string("no row") : queued.error().message);
      return;
    }
  }
  auto removed = tx->connection().execute("DELETE FROM settings WHERE key = ? AND value = ?", owed.key,
                                          std::to_string(owed.generation));
  if (!removed) {
    log::warn(kTarget, "[Sync] 给 {} 的恢复补发：清除待答标记失败，下一轮再试: {}", owed.account, removed.error());
    return;
  }
  if (auto done = tx->commit(); !done) {
    log::warn(kTarget, "[Sync] 给 {} 的恢复补发：提交失败，下一轮再试: {}", owed.account, done.error());
    return;
  }
  if (legs > 0) log::info(kTarget, "[Sync] 给 {} 的恢复补发：工单与进展 {} 封已排队", owed.account, legs);
}

}  // namespace

std::int64_t new_restore_generation() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void run_restore_exchange(const db::PoolHandle& pool, std::int64_t own) {
  queue_restore_requests(pool, own);
  for (const NotedGeneration& owed : noted_generations(pool, sync::kRestoreAnswerOwedPrefix)) answer_request(pool, own, owed);
}

bool restore_answers_owed(const db::PoolHandle& pool) {
  return !noted_generations(pool, sync::kRestoreAnswerOwedPrefix).empty();
}

std::vector<std::int64_t> restore_answers_awaited(const db::PoolHandle& pool, std::int64_t own) {
  const std::int64_t now = new_restore_generation();
  const std::int64_t window = std::chrono::duration_cast<std::chrono::milliseconds>(kRestoreAnswerWait).count();
  std::vector<std::int64_t> colleagues;
  // Before its requests are queued, a restore awaits everyone it will ask.
  if (auto generation = owed_request(pool); generation && now - *generation < window) {
    if (auto asked = colleagues_to_ask(pool, own)) return std::move(*asked);
  }
  for (const NotedGeneration& awaited : noted_generations(pool, sync::kRestoreAwaitingPrefix)) {
    if (now - awaited.generation < window) colleagues.push_back(awaited.account);
  }
  return colleagues;
}

}  // namespace corvalen
