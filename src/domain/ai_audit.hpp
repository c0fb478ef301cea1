// The "ai.invoked" record of the matching analyses (the pair analysis and the batch scoring), whose
// background write leaves an error line when it fails: "[audit_log] ai.invoked 写入失败: {}". The
// other AI features use audit_ai_invocation (domain/audit), whose failure is a debug line only.
#pragma once

#include <cstdint>
#include <string>

#include "db_pool/db_pool.hpp"

namespace corvalen {

// The payload of audit_ai_invocation, written as a job of the account (logout waits for it).
void audit_ai_invocation_logging_failure(db::PoolHandle pool, std::string feature, std::uint64_t duration_ms,
                                         bool success, std::uint64_t candidate_count);

}  // namespace corvalen
