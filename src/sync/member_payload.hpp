// The data object of an outgoing member event: every field of the member row under its column
// name (keys in ascending byte order), the two JSON columns as texts, and, for members sent in
// the plaintext form, the three keys that tell the receiver how to read the contact values.
// Pure apart from the database reads of the per-receiver form; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "models/member.hpp"

namespace corvalen::sync {

// The decision of domain/sensitive's classification, under the name the outgoing sync uses.
using SensitivePublishDecision = models::SensitivePublishDecision;

// The member payload. With a PlaintextV2 decision it also carries "sensitive_fields_encoding"
// ("plaintext_v2"), "sensitive_fields_unavailable" and "sensitive_revision". Cannot fail.
nlohmann::json build_member_payload(const models::Member& member, const SensitivePublishDecision& decision);

// The payload of a member event for one receiver: build_member_payload plus, for a member with a
// client_uid, "attachments" (its attachment block for that receiver, empty when unreadable),
// "service_records" and "status_changes" (its records and status changes with a uid; each left
// out when unreadable) and
// "backfill_version" (the given one, else the client's stored custody generation, 0 without a mark
// or when it cannot be read) and "sender_name" (the logged-in account's name as its own row holds
// it, left out while the row holds only the placeholder of the account: how colleagues' devices
// come to know the sender by name). Reports no failure.
inline constexpr std::string_view kSenderNameKey = "sender_name";

nlohmann::json build_member_payload_with_attachments(const db::PoolHandle& pool, const models::Member& member,
                                                     const SensitivePublishDecision& decision,
                                                     std::optional<std::int64_t> backfill_version,
                                                     std::int64_t receiver_id);
// The same read on `conn` (inside the caller's transaction, which then sees its own writes).
nlohmann::json build_member_payload_with_attachments(db::Connection& conn, const models::Member& member,
                                                     const SensitivePublishDecision& decision,
                                                     std::optional<std::int64_t> backfill_version,
                                                     std::int64_t receiver_id);

}  // namespace corvalen::sync
