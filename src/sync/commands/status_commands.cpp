/*
 * Registers the sync panel's two read commands: each takes its arguments by name, runs its read on
 * the call's shared pool and replies with JSON, or rejects the call with the read's message.
 */
#include "sync/commands/status_commands.hpp"

#include "sync/commands/history.hpp"
#include "sync/commands/status.hpp"

namespace corvalen {

void register_sync_status_commands(Catalogue& catalogue) {
  catalogue.add("get_sync_status", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto account = call.args.required<std::int64_t>("matchmakerId");
    auto status = sync::get_sync_status(call.shared_pool(), account);
    if (!status) return reject(status.error());
    return status->to_json();
  });
  catalogue.add("get_conflict_history", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    // Both arguments may be left out and are then passed on as empty.
    auto member = call.args.optional<std::int64_t>("memberId");
    auto limit = call.args.optional<std::int64_t>("limit");
    auto records = sync::get_conflict_history(call.shared_pool(), member, limit);
    if (!records) return reject(records.error());
    ReplyJson out = ReplyJson::array();
    for (const auto& record : *records) out.push_back(record.to_json());
    return out;
  });
}

}  // namespace corvalen
