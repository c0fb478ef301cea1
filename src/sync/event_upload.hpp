// From a sealed envelope to the relay: the account's Lamport clock (one atomic upsert per value, so
// concurrent publishers and the inbound side never hand out a value twice), the upload of one
// envelope to "/api/sync/events" with its failure kinds and retries, and the ledger of uploaded
// event ids that the key rotation's quiet window counts. Thread-safe (no state of its own).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "utils/crypto.hpp"

namespace corvalen::sync {

// The account's next Lamport value (1 for the first); "Failed to increment Lamport clock: {}".
std::expected<std::int64_t, std::string> increment_lamport_clock(db::Connection& conn, std::int64_t account_id);

// Why an upload did not reach the relay. Callers decide on the kind; the message is for logs.
struct UploadError {
  enum class Kind {
    ClientError,      // a 4xx refusal that will not pass on a retry
    NetworkError,     // no answer at all on the last attempt
    ServerError,      // 401, 408, 429, 5xx or any other status outside 2xx and 4xx on the last attempt
    AccountDisabled,  // 403 {"code":"ACCOUNT_DISABLED"}
  };
  Kind kind;
  std::string message;
};

// The body posted for one envelope: {"encrypted_payload","event_id","receiver_id","sender_id",
// "signature"}, both byte strings in lower-case hex.
std::string encrypted_event_upload_body(std::string_view event_id, std::int64_t sender_id, std::int64_t receiver_id,
                                        crypto::ByteView blob, crypto::ByteView signature);

// Posts the envelope, up to `max_attempts` requests (0 counts as 1), waiting 1, 2, 4 ... s after a
// network or server failure. A 2xx or 409 (the relay already holds the id) is success. After the
// last attempt the error keeps that attempt's kind, with "Failed to upload event {} after {} retries: {}".
std::expected<void, UploadError> upload_encrypted_event(std::string_view event_id, std::int64_t sender_id,
                                                        std::int64_t receiver_id, crypto::ByteView blob,
                                                        crypto::ByteView signature, std::uint32_t max_attempts);

// Enters the event id in sync_uploaded_events (a repeated id keeps its first time);
// "Failed to track uploaded event: {}".
std::expected<void, std::string> record_uploaded_event(db::Connection& conn, std::string_view event_id);

}  // namespace corvalen::sync
