/*
 * Runs the audit query and returns its entries as one indented JSON string, leaving the access
 * check and the filtering to that query.
 */
#include "commands/audit_logs/export.hpp"

#include <fmt/format.h>

namespace corvalen {

AppResult<std::string> export_audit_logs(const SharedPool& shared, const AuditLogFilter& filter) {
  auto entries = query_audit_logs_body(shared, filter);
  if (!entries) return fail(entries.error());
  try {
    // dump throws on text that is not valid UTF-8; the catch turns that into an ordinary failed
    // result.
    return audit_log_entries_json(*entries).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::internal(fmt::format("序列化 audit_log 失败: {}", e.what())));
  }
}

void register_audit_log_export_commands(Catalogue& catalogue) {
  catalogue.add("export_audit_logs", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto filter = call.args.required_with("filter", read_audit_log_filter);
    return reply_with(export_audit_logs(call.shared_pool(), filter));
  });
}

}  // namespace corvalen
