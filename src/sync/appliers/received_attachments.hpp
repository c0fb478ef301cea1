// The attachment block of a received member or timeline event, landed on this device: each valid
// entry becomes or refreshes one row of attachment_sync_received (files this device knows of but
// holds no bytes for), and a preview image that passes its checks is written under
// "attachments/thumbnails" with a name this device chooses. Best effort: a bad entry, a bad preview
// or a failed insert is logged and skipped, and the event's outcome never depends on the block.
// Runs on the caller's thread inside the caller's transaction.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::sync {

// Lands data.attachments of `event` for its data.client_uid, on the connection of the event's open
// transaction (never committed or rolled back here). `app_data_dir` is the registered application
// data folder (crypto::get_crypto_data_dir()); without it the metadata lands and no preview does.
// Acts only on "member_created", "member_updated" and "activity_log_created" events.
void land_received_attachment_block(db::Connection& tx, const SyncEvent& event,
                                    const std::optional<std::filesystem::path>& app_data_dir);

// "recv-{first 8 bytes of SHA-256 of the uid, lower-case hex}.{extension}": the file name of a
// received preview.
std::string received_thumbnail_file_name(std::string_view attachment_uid, std::string_view extension);

}  // namespace corvalen::sync
