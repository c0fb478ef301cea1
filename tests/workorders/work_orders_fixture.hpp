// The agency of the client tests (corvalen-cloud, an administrator and two staff accounts logged in
// through the dispatcher) with helpers for work-order tests: matchmaker and member rows with client
// uids, work-order rows written straight into the account database, and readers of what the
// commands wrote.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "clients/clients_fixture.hpp"
#include "domain/identity.hpp"
#include "utils/crypto.hpp"

namespace corvalen::test {

class WorkOrders : public Agency {
 protected:
  // A member row of `owner` with a fresh client uid (the owner's matchmakers row must exist).
  std::int64_t member(std::optional<std::int64_t> owner, const std::string& name = "客户",
                      std::optional<std::string> birth_date = std::nullopt, const std::string& gender = "male") {
    exec("INSERT INTO members (matchmaker_id, name, gender, birth_date, client_uid) VALUES (?, ?, ?, ?, ?)", owner, name,
         gender, birth_date, crypto::uuid_v4());
    return integer("SELECT max(id) FROM members").value_or(0);
  }
  std::string uid_of(std::int64_t member_id) {
    return text("SELECT client_uid FROM members WHERE id = ?", member_id).value_or("");
  }

  struct Row {
    std::optional<std::string> initiator_uid{};
    std::optional<std::string> target_uid{};
    std::optional<std::int64_t> owner{};
    std::string status = "待双方确认";
    std::string updated_at = "2025-01-01 00:00:00";
    std::optional<std::string> tombstoned_at{};
    std::optional<std::string> snapshot{};
  };
  // A work order written as sync or an older version would leave it; returns its id.
  std::int64_t work_order(const Row& r) {
    exec("INSERT INTO match_work_orders (batch_id, owner_matchmaker_id, status, updated_at, created_at, "
         "work_order_uid, initiator_client_uid, target_client_uid, tombstoned_at, peer_profile_snapshot) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         crypto::uuid_v4(), r.owner, r.status, r.updated_at, r.updated_at, crypto::uuid_v4(), r.initiator_uid,
         r.target_uid, r.tombstoned_at, r.snapshot);
    return integer("SELECT max(id) FROM match_work_orders").value_or(0);
  }
  std::int64_t work_order_between(std::int64_t initiator, std::int64_t target, std::optional<std::int64_t> owner,
                                  std::string status = "待双方确认") {
    return work_order({uid_of(initiator), uid_of(target), owner, std::move(status)});
  }

  std::int64_t count(std::string_view table) {
    return integer(fmt::format("SELECT COUNT(*) FROM {}", table)).value_or(-1);
  }
  // "action: content metadata" of a member's or work order's activity entries, oldest first.
  std::vector<std::string> activity(std::string_view entity_type, std::int64_t id) {
    std::vector<std::string> out;
    auto conn = pool()->acquire();
    auto st = (*conn)->prepare(
        "SELECT action_type || ': ' || content || ' ' || metadata || CASE WHEN actor_id IS NULL THEN '' ELSE ' actor' "
        "END FROM activity_logs WHERE entity_type = ? AND entity_id = ? ORDER BY id");
    st->bind_all(entity_type, id);
    while (*st->step()) out.push_back(st->get_text(0));
    return out;
  }
  // The audit rows of one type as "matcher_db_id|target_id|payload", oldest first.
  std::vector<std::string> audits(std::string_view type) {
    std::vector<std::string> out;
    auto conn = pool()->acquire();
    auto st = (*conn)->prepare(
        "SELECT coalesce(matcher_db_id, '-') || '|' || coalesce(target_id, '-') || '|' || payload FROM audit_log "
        "WHERE event_type = ? ORDER BY rowid");
    st->bind(1, type);
    while (*st->step()) out.push_back(st->get_text(0));
    return out;
  }

  // The rejection of a command typed with AppError: "CODE|message".
  static std::string app_error(const IpcReply& r) {
    if (r.ok || !r.value.is_object()) return "not an AppError: " + r.wire;
    return r.value["error"].get<std::string>() + "|" + r.value["message"].get<std::string>();
  }
};

}  // namespace corvalen::test
