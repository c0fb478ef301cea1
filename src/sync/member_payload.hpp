// The data object of an outgoing member event: every field of the member row under its column
// name (keys in ascending byte order), the two JSON columns as texts, and, for members sent in
// the plaintext form, the three keys that tell the receiver how to read the contact values.
// Pure apart from the reads of the attachment form; thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "commands/crm/sensitive.hpp"
#include "db_pool/db_pool.hpp"
#include "models/member.hpp"

namespace corvalen::sync {

// The member payload. With a PlaintextV2 decision it also carries "sensitive_fields_encoding"
// ("plaintext_v2"), "sensitive_fields_unavailable" and "sensitive_revision". Cannot fail.
nlohmann::json build_member_payload(const models::Member& member, const SensitivePublishDecision& decision);

// The payload of a member event for one receiver: build_member_payload plus, for a member with a
// client_uid, "attachments" (the attachment blocks for that receiver) and "backfill_version" (the
// given one, else 0). Reports no failure.
nlohmann::json build_member_payload_with_attachments(const db::PoolHandle& pool, const models::Member& member,
                                                     const SensitivePublishDecision& decision,
                                                     std::optional<std::int64_t> backfill_version,
                                                     std::int64_t receiver_id);

}  // namespace corvalen::sync
