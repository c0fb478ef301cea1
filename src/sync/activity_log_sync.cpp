#include "sync/activity_log_sync.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "domain/identity.hpp"
#include "domain/owner_chain.hpp"
#include "runtime/task_owner.hpp"
#include "sync/attachment_payload.hpp"
#include "sync/sync_hooks/outbound.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::activity_log_sync";
constexpr std::string_view kEventIdScheme = "v1";
constexpr std::string_view kEventIdPrefix = "actlog-v1-";
constexpr std::size_t kAnchorDigits = 32;
constexpr std::string_view kRestatedMark = "-r";

nlohmann::json nullable(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }
nlohmann::json nullable(const std::optional<std::int64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// Writes the event anchor of every unpublished member row that has none.
db::DbResult anchor_pending_rows(const db::PoolHandle& pool) {
  auto conn = pool->acquire_for_write();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->execute(
      "UPDATE activity_logs SET sync_event_uid = lower(hex(randomblob(16))) "
      "WHERE entity_type = ? AND sync_published_at IS NULL AND sync_event_uid IS NULL",
      "member");
}

// The next unpublished member rows after `after_id`, in id order, at most one batch.
std::expected<std::vector<ActivityLogRow>, std::string> pending_rows(const db::PoolHandle& pool, std::int64_t after_id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->prepare(
      "SELECT al.id, al.entity_id, al.action_type, al.content, al.actor_id, al.metadata, al.created_at, "
      "al.sync_event_uid, m.client_uid, m.matchmaker_id AS owner_id FROM activity_logs al "
      "LEFT JOIN members m ON m.id = al.entity_id "
      "WHERE al.sync_published_at IS NULL AND al.id > ? AND al.entity_type = ? ORDER BY al.id LIMIT ?");
  if (!st) return std::unexpected(st.error());
  st->bind_all(after_id, "member", static_cast<std::int64_t>(kActivityLogDrainBatch));
  std::vector<ActivityLogRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    rows.push_back({st->get_int(0), st->get_int(1), st->get_text(2), st->get_opt_text(3), st->get_opt_int(4),
                    st->get_opt_text(5), st->get_text(6), st->get_opt_text(7), st->get_opt_text(8),
                    st->get_opt_int(9)});
  }
  return rows;
}

// Publishes one anchored row to `receiver`; true when the relay holds it.
bool publish_row(const db::PoolHandle& pool, std::int64_t me, const ActivityLogRow& row, std::int64_t receiver,
                 PublishKeys& keys) {
  const std::string& anchor = *row.sync_event_uid;
  nlohmann::json attachments = nlohmann::json::array();
  if (auto conn = pool->acquire()) {
    attachments = build_attachment_block(**conn, {AttachmentSource::Kind::ActivityLog, row.id}, anchor, receiver);
  }
  auto payload = build_activity_log_payload(row, *row.client_uid, *row.owner_id, std::move(attachments));
  auto event = new_activity_log_created_event(std::move(payload), me, fmt::format("actlog-{}-{}", kEventIdScheme, anchor));
  auto published = publish_event_to_receivers(std::move(event), pool, me, receiver, keys);
  if (!published) {
    log::warn(kTarget, "[Sync] 活动记录 {} 发布失败，下一轮重试: {}", row.id, published.error());
    return false;
  }
  return true;
}

}  // namespace

nlohmann::json build_activity_log_payload(const ActivityLogRow& row, std::string_view client_uid,
                                          std::int64_t owner_id, nlohmann::json attachments) {
  // nlohmann::json keeps its members in byte order of the keys.
  return nlohmann::json{{"action_type", row.action_type},
                        {"actor_id", nullable(row.actor_id)},
                        {"attachments", std::move(attachments)},
                        {"client_uid", client_uid},
                        {"content", nullable(row.content)},
                        {"created_at", row.created_at},
                        {"matchmaker_id", owner_id},
                        {"metadata", row.metadata.value_or("{}")}};
}

SyncEvent new_activity_log_created_event(nlohmann::json payload, std::int64_t sender_id, std::string event_id) {
  SyncEvent event = new_sync_event("activity_log_created", std::move(payload), sender_id);
  event.event_id = std::move(event_id);
  return event;
}

std::string restated_activity_log_event_id(std::string_view anchor, std::int64_t restore_generation) {
  return fmt::format("{}{}{}{}", kEventIdPrefix, anchor, kRestatedMark, restore_generation);
}

std::string timeline_content_anchor(const ActivityLogRow& row) {
  const std::string text = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", row.client_uid.value_or(""), row.created_at,
                                       row.action_type, row.content.value_or(""),
                                       row.actor_id ? std::to_string(*row.actor_id) : std::string());
  return crypto::hex_encode(crypto::sha256(crypto::as_bytes(text))).substr(0, kAnchorDigits);
}

ActivityLogEventAnchor activity_log_event_anchor(std::string_view event_id) {
  if (!event_id.starts_with(kEventIdPrefix)) return {};
  std::string_view rest = event_id.substr(kEventIdPrefix.size());
  if (rest.size() < kAnchorDigits) return {};
  const std::string_view anchor = rest.substr(0, kAnchorDigits);
  const bool hex = std::all_of(anchor.begin(), anchor.end(),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return {};
  rest.remove_prefix(kAnchorDigits);
  if (rest.empty()) return {std::string(anchor), false};
  if (!rest.starts_with(kRestatedMark)) return {};
  rest.remove_prefix(kRestatedMark.size());
  const bool digits = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return {};
  return {std::string(anchor), true};
}

std::expected<void, std::string> mark_published(const db::PoolHandle& pool, std::int64_t row_id) {
  auto settle = [&]() -> db::DbResult {
    auto conn = pool->acquire_for_write();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->execute("UPDATE activity_logs SET sync_published_at = datetime('now','localtime') WHERE id = ?",
                            row_id);
  };
  if (auto done = settle(); !done) return std::unexpected(fmt::format("结算活动记录 {} 失败: {}", row_id, done.error()));
  return {};
}

std::expected<std::uint64_t, std::string> drain_activity_log_sync(const db::PoolHandle& pool, std::int64_t me) {
  // The route of an entry depends only on its client's owner (this account sends every entry as
  // itself): up to this account's parent for its own clients, down to a direct subordinate for
  // theirs, nowhere for anyone else's. Both lookups are read once a pass, and a failed one ends the
  // pass with every entry left for the next: read as "none", it would settle entries unsent or send
  // a subordinate's entries up.
  auto parent = resolve_parent_matchmaker(pool, me);
  if (!parent) return std::unexpected("查询上级红娘失败: " + parent.error().message());
  auto children = fetch_child_matchmaker_ids(pool, me);
  if (!children) return std::unexpected("查询下级红娘失败: " + children.error().message());
  if (!*parent && children->empty()) return 0;
  auto route_of = [&](std::int64_t owner) {
    if (owner == me) return *parent ? MemberSyncRoute{MemberSyncRoute::Kind::Uplink, me, **parent} : MemberSyncRoute::skip();
    if (std::find(children->begin(), children->end(), owner) != children->end())
      return MemberSyncRoute{MemberSyncRoute::Kind::Downlink, me, owner};
    return MemberSyncRoute::skip();
  };

  std::set<std::int64_t> failed_receivers;
  std::uint64_t published = 0;
  std::int64_t after_id = 0;
  for (;;) {
    // Rows written since the last batch get their anchor before they are read.
    if (auto anchored = anchor_pending_rows(pool); !anchored)
      return std::unexpected("补写活动记录事件锚点失败: " + anchored.error());
    auto rows = pending_rows(pool, after_id);
    if (!rows) return std::unexpected("查询待同步活动记录失败: " + rows.error());
    // The receivers' keys are read once a batch, so a long pass meets their rotations.
    PublishKeys keys;

    for (const ActivityLogRow& row : *rows) {
      // A logout ends the pass between rows; the next login's drain takes up the rest.
      if (runtime::cancel_requested()) return published;
      after_id = row.id;
      bool give_up = false;
      std::int64_t receiver = 0;
      if (!row.client_uid) {
        log::warn(kTarget, "[Sync] 活动记录 {} 找不到对应客户（entity_id={}），不再重试", row.id, row.entity_id);
        give_up = true;
      } else if (!row.owner_id) {
        log::warn(kTarget, "[Sync] 活动记录 {} 的客户 {} 没有归属红娘，不再重试", row.id, row.entity_id);
        give_up = true;
      } else {
        MemberSyncRoute route = route_of(*row.owner_id);
        if (route.kind == MemberSyncRoute::Kind::Skip) {
          log::warn(kTarget, "[Sync] 活动记录 {} 的客户 {}（归属 {}）不在本设备的同步关系里，不再重试", row.id,
                    row.entity_id, *row.owner_id);
          give_up = true;
        }
        receiver = route.receiver;
      }
      if (!give_up && !row.sync_event_uid) {
        log::warn(kTarget, "[Sync] 活动记录 {} 缺少事件锚点，本轮跳过", row.id);
        continue;
      }
      // After a failed publication to a receiver (relay away, its keys missing) the pass leaves
      // that receiver's other rows for the next pass instead of trying each of them in turn.
      if (!give_up && failed_receivers.contains(receiver)) continue;
      if (!give_up && !publish_row(pool, me, row, receiver, keys)) {
        failed_receivers.insert(receiver);
        continue;
      }
      if (auto settled = mark_published(pool, row.id); !settled) return std::unexpected(settled.error());
      if (!give_up) ++published;
    }
    if (rows->size() < kActivityLogDrainBatch) return published;
  }
}

void activity_log_drain_task(const db::PoolHandle& pool) {
  auto me = current_matcher_db_id();
  if (!me) return;
  if (auto pass = drain_activity_log_sync(pool, *me); !pass)
    log::warn(kTarget, "[Sync] 活动时间线排空失败: {}", pass.error());
}

}  // namespace corvalen::sync
