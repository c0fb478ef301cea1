#include "commands/crm/member_outbound.hpp"

#include <utility>

#include "commands/crm/sensitive_republish.hpp"
#include "domain/identity.hpp"
#include "domain/sensitive.hpp"
#include "sync/delivery_receipts.hpp"
#include "sync/member_payload.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kTarget = "corvalen::commands::crm::member_outbound";
constexpr std::string_view kCreated = "member_created";
constexpr std::string_view kDeleted = "member_deleted";

// A delete is the change of the status to 已删除 and of nothing else. Every other write of a
// deleted client (a save of its form, a service record) travels as its record with the versions
// of what it changed, so that its holders keep the values when the client is set back.
bool is_deletion(const models::Member& member, const sync::EditVersions& edits) {
  if (member.status != models::kMemberStatusDeleted || edits.empty()) return false;
  for (const sync::EditGroup& group : edits) {
    for (const sync::FieldEdit& edit : group.fields) {
      if (edit.field != "status") return false;
    }
  }
  return true;
}

}  // namespace

MemberSyncRoute member_write_route(db::Connection& conn, std::int64_t member_id, std::int64_t given_owner) {
  std::optional<std::int64_t> current;
  if (auto me = current_matcher_db_id()) current = *me;
  return member_owner_in_subtree(current, conn, member_id, given_owner);
}

AppResult<std::optional<models::Member>> read_member_for_write(db::Connection& conn, std::int64_t member_id) {
  auto member = models::read_member_by_id(conn, member_id);
  if (!member) return fail(AppError::database(member.error()));
  return std::move(*member);
}

std::vector<std::string> changed_member_fields_of(const std::optional<models::Member>& before,
                                                  const models::Member& after) {
  auto fields_of = [](const models::Member& m) {
    return sync::member_fields_of(sync::build_member_payload(m, models::SensitivePublishDecision::old_format()));
  };
  const sync::MemberFields now = fields_of(after);
  return before ? sync::changed_member_fields(fields_of(*before), now) : sync::member_field_names(now);
}

AppResult<sync::EditVersions> record_member_fields(db::Connection& conn, const models::Member& after,
                                                   const std::vector<std::string>& fields,
                                                   std::int64_t fallback_account) {
  if (!after.client_uid || fields.empty()) return sync::EditVersions{};
  auto me = current_matcher_db_id();
  auto edits = sync::record_member_edit(conn, *after.client_uid, fields, me ? *me : fallback_account);
  if (!edits) return fail(AppError::database(fmt::format("记录客户字段版本失败: {}", edits.error())));
  return std::move(*edits);
}

AppResult<sync::EditVersions> record_changed_member_fields(db::Connection& conn, const models::Member& before,
                                                           const models::Member& after, std::int64_t fallback_account) {
  return record_member_fields(conn, after, changed_member_fields_of(before, after), fallback_account);
}

AppResult<StagedMemberEvent> stage_member_event(db::Connection& conn, const MemberSyncRoute& route,
                                                models::Member member, const sync::EditVersions& edits) {
  StagedMemberEvent staged;
  if (route.kind == MemberSyncRoute::Kind::Skip) return staged;
  if (route.kind == MemberSyncRoute::Kind::Unresolved) {
    const auto reason = sync::defer_reason_code(sync::DeferReason::LocalStorage);
    if (auto r = set_sensitive_sync_pending(conn, reason, member.id); !r) return fail(r.error());
    staged.deferred = true;
    return staged;
  }
  staged.sender = route.sender;
  staged.receiver = route.receiver;
  staged.event_type = is_deletion(member, edits) ? kDeleted : kCreated;
  const std::int64_t member_id = member.id;
  auto decision = classify_sensitive_for_publish(member);
  if (decision.kind == sync::SensitivePublishDecision::Kind::Defer) {
    log::warn(kTarget, "[Sync] 客户 {} 的敏感字段密钥未就绪，本次不投递", member_id);
    if (auto r = set_sensitive_sync_pending(conn, "key_unavailable", member_id); !r) return fail(r.error());
    staged.deferred = true;
    return staged;
  }
  auto payload = sync::build_member_payload_with_attachments(conn, member, decision, std::nullopt, route.receiver);
  // A write that changed no field (a record of a type without a rule) restates the versions held
  // here, so that the receiver takes only what is newer instead of the whole record.
  if (!edits.empty()) payload[std::string(sync::kEditVersionsKey)] = sync::edit_versions_json(edits);
  else sync::attach_restated_versions(conn, payload);
  auto queued = sync::queue_member_event(conn, staged.event_type, std::move(payload), route.sender, route.receiver);
  if (queued) {
    staged.queued = std::move(*queued);
    return staged;
  }
  staged.unqueued = queued.error().message;
  // An event over the budget for good would only be refused again; anything else may pass, and
  // the mark has the republish send the client once it does.
  if (!queued.error().over_budget) {
    if (auto r = set_sensitive_sync_pending(conn, sync::defer_reason_code(sync::DeferReason::LocalStorage), member_id);
        !r)
      return fail(r.error());
  }
  return staged;
}

void finish_member_event(const db::PoolHandle& pool, StagedMemberEvent staged, bool start_republish) {
  if (staged.queued) {
    sync::kick_member_delivery(pool, staged.queued->sender_id);
    return;
  }
  if (staged.deferred) {
    // A route that could not be read names no sender; the polling round's republish sends it.
    if (start_republish && staged.sender != 0) spawn_sensitive_republish(pool, staged.sender);
    return;
  }
  if (staged.unqueued)
    sync::audit_unqueued_member_event(pool, staged.event_type, staged.sender, staged.receiver, *staged.unqueued);
}

}  // namespace corvalen
