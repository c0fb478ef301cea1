// The administrator's device of an agency with two direct subordinates: matchmakers rows of the
// tree, helpers for clients held by each account, work-order rows, and readers of the deferred
// queue with its payloads decrypted the way the drain reads them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "keys/field_crypto.hpp"
#include "sync/sync_event.hpp"
#include "workorders/work_orders_fixture.hpp"

namespace corvalen::test {

struct QueuedLeg {
  std::string event_id;
  std::int64_t receiver_id = 0;
  std::int64_t sender_id = 0;
  std::optional<std::string> reason;
  sync::SyncEvent event;
};

class WorkOrderSync : public WorkOrders {
 protected:
  // The tree as this device knows it: the administrator at the root, both staff directly below.
  void tree() {
    matchmaker_row(admin_id(), "王管理", std::nullopt);
    matchmaker_row(staff_id(0), "李红娘", admin_id());
    matchmaker_row(staff_id(1), "张红娘", admin_id());
  }
  std::int64_t admin_id() const { return admin().matcher_db_id; }
  std::int64_t staff_id(std::size_t i) const { return staff(i).matcher_db_id; }

  // A client of `owner` with the given uid; its local id.
  std::int64_t client(const std::string& client_uid, std::optional<std::int64_t> owner, const std::string& name = "客户") {
    exec("INSERT INTO members (matchmaker_id, name, gender, client_uid) VALUES (?, ?, 'female', ?)", owner, name,
         client_uid);
    return integer("SELECT id FROM members WHERE client_uid = ?", client_uid).value_or(0);
  }
  // A work order between two client uids; its local id.
  std::int64_t order(const std::string& work_order_uid, const std::string& initiator, const std::string& target,
                     std::optional<std::string> peer_snapshot = std::nullopt) {
    exec("INSERT INTO match_work_orders (batch_id, status, created_at, updated_at, work_order_uid, "
         "initiator_client_uid, target_client_uid, peer_profile_snapshot, ai_match_score, notes) "
         "VALUES ('b-1', '待双方确认', '2025-01-01 09:00:00', '2025-01-01 09:00:00', ?, ?, ?, ?, 88.5, '备注')",
         work_order_uid, initiator, target, peer_snapshot);
    return integer("SELECT id FROM match_work_orders WHERE work_order_uid = ?", work_order_uid).value_or(0);
  }
  void switch_to(std::optional<std::string> value) {
    exec("DELETE FROM settings WHERE key = 'work_order_sync_enabled'");
    if (value) exec("INSERT INTO settings (key, value) VALUES ('work_order_sync_enabled', ?)", *value);
  }
  std::int64_t clock_of(std::int64_t account) {
    return integer("SELECT COALESCE(MAX(lamport_clock), 0) FROM sync_metadata WHERE matchmaker_id = ?", account)
        .value_or(-1);
  }

  // The queue in insertion order, payloads opened.
  std::vector<QueuedLeg> queue() {
    std::vector<QueuedLeg> out;
    auto conn = pool()->acquire();
    auto st = (*conn)->prepare(
        "SELECT event_id, receiver_id, sender_id, reason, payload FROM sync_deferred_events ORDER BY rowid");
    EXPECT_TRUE(st);
    for (auto row = st->step(); row && *row; row = st->step()) {
      QueuedLeg leg{st->get_text(0), st->get_int(1), st->get_int(2), st->get_opt_text(3), {}};
      auto plain = crypto::decrypt_queue_payload(st->get_text(4));
      EXPECT_TRUE(plain);
      if (plain) {
        auto event = sync::parse_sync_event(*plain);
        EXPECT_TRUE(event) << event.error();
        if (event) leg.event = *event;
      }
      out.push_back(std::move(leg));
    }
    return out;
  }
  std::vector<std::string> queued_ids() {
    std::vector<std::string> ids;
    for (const auto& leg : queue()) ids.push_back(leg.event_id);
    return ids;
  }
};

}  // namespace corvalen::test
