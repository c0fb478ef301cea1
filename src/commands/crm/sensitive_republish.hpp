// Sending again the members whose outgoing event was held back because their contact values could
// not be judged (members.sensitive_sync_pending): the routine that publishes every marked member
// of this device to the account that should hold it and then clears or renews its mark, and the
// one-shot background task that runs it once the cloud hands out the salt again. The routine also
// serves the republish command. Runs on the caller's thread; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "db_pool/db_pool.hpp"
#include "error.hpp"
#include "models/member.hpp"
#include "sync/member_payload.hpp"

namespace corvalen {

// "republish-{client_uid}-{target}-{sensitive_revision}-{fields}{pv2}": fields are the left-out
// contact keys joined with "-" for a plaintext event that left some out, else "all"; pv2 is "-pv2"
// for a plaintext event. The same member state for the same target always gives the same id.
std::string republish_event_id(const models::Member& member, std::int64_t target,
                               const sync::SensitivePublishDecision& decision);

// Publishes each pending member (of any owner held here) once, in row order, on behalf of
// `account_id`: another owner's member goes to that owner, the account's own to its parent. After
// a delivered event the mark is cleared, or set to "unreadable" when values were left out. Members
// whose keys are still not ready, without an owner, or whose publish failed keep their mark. The
// count of members published and re-marked; DATABASE_ERROR "捞取待补发客户失败: {}" when the
// selection fails, or the mark write's own error, which ends the run.
AppResult<std::uint32_t> republish_pending_sensitive_members(const db::PoolHandle& pool, std::int64_t account_id);

// Refreshes the cloud salt once and, when a fresh one is stored, runs the republish; reports
// through log lines only.
void sensitive_republish_task(const db::PoolHandle& pool, std::int64_t account_id);

}  // namespace corvalen
