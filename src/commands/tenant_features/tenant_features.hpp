// The tenant's sensitive-plaintext switch: the administrator's command that changes it in the cloud,
// and the device-side cache of it (the settings row "sensitive_plaintext_v2" and the process-wide
// sender capability flag read when outgoing member data is prepared). Thread-safe.
#pragma once

#include <atomic>
#include <optional>

#include "commands/catalogue.hpp"
#include "db_pool/db_pool.hpp"
#include "domain/pool.hpp"
#include "error.hpp"

namespace corvalen {

// The sender capability flag: on means this device sends sensitive contact values in the
// "plaintext_v2" form. Off at process start; the database opening sets it from the settings row,
// the tenant-switch cache from the cloud's answer.
std::atomic<bool>& sensitive_v2_sender_gate();

// Records the tenant's switch on this device: the settings row (when a pool is given) and the flag;
// the first switch-on also deletes the backfill markers. Nothing without a value; never fails
// (failures are logged).
void cache_tenant_sensitive_switch(const db::PoolHandle* pool, std::optional<bool> value);

// Changes the switch in the cloud (administrators only), then caches it; answers `enabled`.
AppResult<bool> set_sensitive_plaintext_v2(const SharedPool& shared, bool enabled);

void register_tenant_feature_commands(Catalogue& catalogue);

}  // namespace corvalen
