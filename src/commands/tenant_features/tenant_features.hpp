// The tenant's sensitive-plaintext switch: the administrator's command that changes it in the cloud,
// and the device-side cache of it (the settings row "sensitive_plaintext_v2" and the process-wide
// sender capability flag of domain/sensitive, read when outgoing member data is prepared). Thread-safe.
#pragma once

#include <optional>

#include "commands/catalogue.hpp"
#include "db_pool/db_pool.hpp"
#include "domain/pool.hpp"
#include "error.hpp"

namespace corvalen {

// Records the tenant's switch on this device: the settings row (when a pool is given) and the flag;
// the first switch-on also deletes the backfill markers. Nothing without a value; never fails
// (failures are logged).
void cache_tenant_sensitive_switch(const db::PoolHandle* pool, std::optional<bool> value);

// Changes the switch in the cloud (administrators only), then caches it; answers `enabled`.
AppResult<bool> set_sensitive_plaintext_v2(const SharedPool& shared, bool enabled);

void register_tenant_feature_commands(Catalogue& catalogue);

}  // namespace corvalen
