// The attachment block of outgoing member and timeline events: the metadata of a client's files
// (never the files), each under a cross-device id that every sender derives the same way, and the
// small preview image of each content at most once per receiving account. The ledger
// attachment_sync_sent remembers which previews a receiver already got; it is written only after
// an event was delivered, from the event exactly as it was uploaded. Also the two shape checks
// that both sides apply to attachment ids and file names. Thread-safe (no state of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"

namespace corvalen::sync {

// At most this many entries travel with one event; more are left out with a warning.
inline constexpr std::size_t kMaxAttachmentsPerEvent = 20;
// A preview travels (and is accepted) only with 1..kMaxThumbnailBytes bytes.
inline constexpr std::size_t kMaxThumbnailBytes = 65'536;

// Whose attachments a block lists.
struct AttachmentSource {
  enum class Kind {
    Member,       // the rows with entity_type 'member' and entity_id = id
    ActivityLog,  // the rows with activity_log_id = id, whatever their entity type
  };
  Kind kind = Kind::Member;
  std::int64_t id = 0;  // local row id of the member or of the timeline entry
};

// "att-v1-" and the first 16 bytes, in lower-case hex, of SHA-256 over
// "{owner}|{entity_type}|{content key}"; the content key is the hash when there is one (also an
// empty one), else "nohash|{file_name}|{file_size as 8 bytes little-endian}|{created_at}".
std::string derive_attachment_uid(std::string_view owner_client_uid, std::string_view entity_type,
                                  const std::optional<std::string>& content_hash, std::string_view file_name,
                                  std::int64_t file_size, std::string_view created_at);

// The entries (a JSON array, oldest first, at most kMaxAttachmentsPerEvent) of `source` for
// `receiver_id`: attachment_uid, content_hash, created_at, description, file_name, file_size,
// mime_type, purpose, and "thumbnail" {bytes_b64, format} when the row has a preview and a content
// hash and the ledger has no row of this receiver for them. Never fails: a failed read gives an
// empty array, an unreadable preview an entry without bytes; each is logged.
nlohmann::json build_attachment_block(db::Connection& conn, const AttachmentSource& source,
                                      std::string_view owner_client_uid, std::int64_t receiver_id);

// After `plaintext` (the serialized event as uploaded) reached the relay for `receiver_id`:
// one ledger row per entry of data.attachments that carried a thumbnail, an attachment_uid and a
// content_hash. Never fails; what it cannot record is logged and goes out once more later.
void record_thumbnail_sent(db::Connection& conn, std::string_view plaintext, std::int64_t receiver_id);
// The same for the event already parsed (a discarded value: the plaintext was not JSON).
void record_event_thumbnails_sent(db::Connection& conn, const nlohmann::json& event, std::int64_t receiver_id);

// One harmless file-name component: 1..255 code points, not "." or "..", and no "/", backslash or
// control character (U+0000..U+001F, U+007F..U+009F).
bool is_safe_file_name(std::string_view name);
// The form of a cross-device attachment id: "att-v1-" and 32 hex digits of either case.
bool is_valid_attachment_uid(std::string_view uid);

}  // namespace corvalen::sync
