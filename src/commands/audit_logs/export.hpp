// export_audit_logs: the rows of the filtered audit query written as one indented JSON text (two
// blanks per level, "[]" when nothing matches) for the page to save; the core writes no file.
// Administrators only; thread-safe.
#pragma once

#include <string>

#include "commands/audit_logs/query.hpp"
#include "commands/catalogue.hpp"

namespace corvalen {

// The text of the rows query_audit_logs would return; its failures, or INTERNAL_ERROR
// "序列化 audit_log 失败: {}" when the text cannot be written (a stored text that is not UTF-8).
AppResult<std::string> export_audit_logs(const SharedPool& shared, const AuditLogFilter& filter);

void register_audit_log_export_commands(Catalogue& catalogue);

}  // namespace corvalen
