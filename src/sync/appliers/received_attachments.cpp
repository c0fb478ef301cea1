/*
 * Stores the attachment descriptions that come with member and activity events, and writes their
 * small previews to disk. Each entry of the block is checked, its preview is landed if it has one,
 * and then its metadata is upserted with the preview's relative path. A bad entry is logged and
 * skipped, and a bad preview costs only the preview, so neither stops the rest. Rows are written
 * on the caller's connection, while preview files lie outside its transaction and are not undone
 * by a rollback.
 */
#include "sync/appliers/received_attachments.hpp"

#include <algorithm>
#include <expected>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/json_reader.hpp"
#include "sync/attachment_payload.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

using models::json_reader::json_str_field_with_empty;
using models::json_reader::json_str_or;

constexpr std::string_view kTarget = "corvalen::sync::appliers::received_attachments";
constexpr std::string_view kThumbnailFolder = "attachments/thumbnails";
// The longest Base64 text whose decoded bytes can still be within kMaxThumbnailBytes.
constexpr std::size_t kMaxThumbnailBase64 = (kMaxThumbnailBytes + 2) / 3 * 4;

// The WHERE at the end ties an attachment uid to its first client: a conflict under another client
// changes no row and raises no error. COALESCE on thumbnail_path keeps the stored preview when an
// event brings none, and on created_at it fills in the local time for a missing value.
constexpr std::string_view kUpsert =
    "INSERT INTO attachment_sync_received (attachment_uid, owner_client_uid, file_name, file_size, mime_type, "
    "purpose, description, content_hash, created_at, thumbnail_path, source_event_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, datetime('now','localtime')), ?, ?) "
    "ON CONFLICT(attachment_uid) DO UPDATE SET owner_client_uid = excluded.owner_client_uid, "
    "file_name = excluded.file_name, file_size = excluded.file_size, mime_type = excluded.mime_type, "
    "purpose = excluded.purpose, description = excluded.description, content_hash = excluded.content_hash, "
    "created_at = excluded.created_at, "
    "thumbnail_path = COALESCE(excluded.thumbnail_path, attachment_sync_received.thumbnail_path), "
    "source_event_id = excluded.source_event_id "
    "WHERE attachment_sync_received.owner_client_uid = excluded.owner_client_uid";

// On any other event type an "attachments" field is ignored.
bool carries_block(std::string_view event_type) {
  return event_type == "member_created" || event_type == "member_updated" || event_type == "activity_log_created";
}


// A missing size or one of another type, such as "12" or 1.5, becomes 0 and does not cost the
// entry.
std::int64_t size_at(const nlohmann::json& entry) {
  auto it = entry.find("file_size");
  if (it == entry.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();  // signed: always fits
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
  }
  return 0;
}

// The image kind of a preview by its first bytes; none for anything this device does not show.
std::optional<std::string_view> sniff_preview(const crypto::Bytes& b) {
  // Checks the length first, so short input simply does not match. The cast matters where char is
  // signed: the first PNG byte, 0x89, would otherwise compare as a negative number and never equal
  // 137.
  auto at = [&](std::size_t offset, std::string_view magic) {
    return b.size() >= offset + magic.size() &&
           std::equal(magic.begin(), magic.end(), b.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char m, std::uint8_t c) { return static_cast<std::uint8_t>(m) == c; });
  };
  // RIFF is a container for other formats too, so the tag after the four size bytes must also
  // match.
  if (b.size() >= 12 && at(0, "RIFF") && at(8, "WEBP")) return "webp";
  if (at(0, "\x89PNG\r\n\x1a\n")) return "png";
  if (at(0, "\xFF\xD8\xFF")) return "jpg";
  return std::nullopt;
}

// Replaces `target` with `bytes` through a temporary file beside it, so that a reader never sees a
// half-written preview.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& target, const crypto::Bytes& bytes) {
  auto tmp = target;
  tmp += ".tmp";
  {
    // The inner block closes the stream before the rename, so the file is complete when it takes
    // the target's name.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::string("无法创建文件 ") + tmp.string());
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing brings a failure of buffered output, such as a full disk, to light before the check
    // below.
    out.flush();
    if (!out) return std::unexpected(std::string("写入失败 ") + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected(ec.message());
  }
  return {};
}

// The preview of one entry written to disk: its stored relative path, or the reason it was not taken.
std::expected<std::string, std::string> land_preview(const nlohmann::json& thumbnail, const std::string& uid,
                                                     const std::optional<std::filesystem::path>& app_data_dir) {
  // The checks run from cheap to costly, and nothing touches the disk until the bytes have passed
  // all of them.
  if (!app_data_dir) return std::unexpected("本机没有 app_data_dir，字节无处落盘");
  std::string b64 = thumbnail.is_object() ? json_str_or(thumbnail, "bytes_b64", "") : std::string();
  if (b64.empty()) return std::unexpected("bytes_b64 为空");
  // Refused before decoding: a text this long cannot hold an acceptable preview.
  if (b64.size() > kMaxThumbnailBase64) {
    return std::unexpected(fmt::format("base64 文本长度 {} 超过上限 {}", b64.size(), kMaxThumbnailBase64));
  }
  auto bytes = crypto::base64_decode(b64);
  if (!bytes) return std::unexpected(fmt::format("base64 解码失败: {}", bytes.error()));
  if (bytes->empty()) return std::unexpected("字节为空");
  // Still needed after the text limit, which is rounded up to whole Base64 groups: a limit of 100
  // bytes would allow 102 / 3 * 4 = 136 characters, and those can decode to 102 bytes.
  if (bytes->size() > kMaxThumbnailBytes) {
    return std::unexpected(fmt::format("字节数 {} 超过上限 {}", bytes->size(), kMaxThumbnailBytes));
  }
  // The extension follows from the bytes themselves, not from the mime_type the entry states.
  auto kind = sniff_preview(*bytes);
  if (!kind) return std::unexpected("魔数校验不过，不是已支持的图片格式");
  std::filesystem::path folder = *app_data_dir / kThumbnailFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("创建缩略图目录失败: {}", ec.message()));
  std::string name = received_thumbnail_file_name(uid, *kind);
  if (auto w = write_whole_file(folder / name, *bytes); !w) {
    return std::unexpected(fmt::format("写缩略图失败: {}", w.error()));
  }
  return fmt::format("{}/{}", kThumbnailFolder, name);
}

// Whether the uid is already held for another client (its preview must then not be written). A
// failed lookup counts as held: a preview is never written on a guess.
std::expected<bool, std::string> owned_by_another(db::Connection& tx, const std::string& uid,
                                                  const std::string& owner) {
  auto stored = tx.query_text("SELECT owner_client_uid FROM attachment_sync_received WHERE attachment_uid = ?", uid);
  if (!stored) return std::unexpected(stored.error());
  // A uid without a row belongs to nobody yet and gives false.
  return stored->has_value() && **stored != owner;
}

}  // namespace

std::string received_thumbnail_file_name(std::string_view attachment_uid, std::string_view extension) {
  // The first 8 digest bytes give 16 hex digits, so the name has a fixed shape whatever characters
  // the uid holds. The same uid and extension give the same name, so a newer preview replaces the
  // older file.
  auto digest = crypto::sha256(crypto::as_bytes(attachment_uid));
  return fmt::format("recv-{}.{}", crypto::hex_encode(crypto::ByteView(digest.data(), 8)), extension);
}

// Returns nothing to the caller: every problem ends in the log, and the event's other changes can
// go on.
void land_received_attachment_block(db::Connection& tx, const SyncEvent& event,
                                    const std::optional<std::filesystem::path>& app_data_dir) {
  if (!carries_block(event.event_type) || !event.data.is_object()) return;
  auto block = event.data.find("attachments");
  if (block == event.data.end() || !block->is_array() || block->empty()) return;
  std::string owner = json_str_or(event.data, "client_uid", "");
  // The owner comes from the event, not from the entries, so without it no entry could be stored.
  if (owner.empty()) {
    log::warn(kTarget, "[Sync] 事件 {} 带附件块却没有 client_uid，整块跳过（无法归属到任何客户）", event.event_id);
    return;
  }

  std::size_t landed = 0;
  std::size_t refused = 0;
  auto refuse = [&](const std::string& reason) {
    ++refused;
    log::warn(kTarget, "[Sync] 事件 {} 的附件条目被拒，其余条目照常落库: {}", event.event_id, reason);
  };
  // An item that is not an object is read as an empty entry and goes through the same checks as
  // any other. The object is static so that the reference in the loop binds to it without a copy.
  static const nlohmann::json kNoEntry = nlohmann::json::object();
  for (const auto& item : *block) {
    const nlohmann::json& entry = item.is_object() ? item : kNoEntry;
    if (entry.contains("thumbnail_path") || entry.contains("file_path")) {
      refuse("条目带本机路径字段，本机路径一律不由对端提供");
      continue;
    }
    std::string uid = json_str_or(entry, "attachment_uid", "");
    if (!is_valid_attachment_uid(uid)) {
      refuse(fmt::format("attachment_uid 形状非法: {:?}", uid));
      continue;
    }
    std::string file_name = json_str_or(entry, "file_name", "");
    if (!is_safe_file_name(file_name)) {
      refuse(fmt::format("{} 的文件名非法: {:?}", uid, file_name));
      continue;
    }

    std::optional<std::string> preview;
    if (auto thumbnail = entry.find("thumbnail"); thumbnail != entry.end()) {
      // Asked before the file is written, because the file name depends on the uid and not on the
      // client: writing first could replace another client's preview, although the upsert would
      // then refuse the row.
      auto foreign = owned_by_another(tx, uid, owner);
      if (!foreign) {
        // Only the preview is dropped; the metadata below is still written.
        log::warn(kTarget, "[Sync] 附件 {} 的缩略图未被采纳: {}", uid, fmt::format("查询附件归属失败: {}", foreign.error()));
      } else if (!*foreign) {
        auto landed_preview = land_preview(*thumbnail, uid, app_data_dir);
        if (landed_preview) {
          preview = std::move(*landed_preview);
        } else {
          log::warn(kTarget, "[Sync] 附件 {} 的缩略图未被采纳: {}", uid, landed_preview.error());
        }
      }
    }

    auto text = [&](std::string_view key) { return json_str_field_with_empty(entry, key); };
    // The values must stay in the order of the eleven placeholders in kUpsert. An empty preview
    // leaves the stored path to COALESCE.
    auto written = tx.execute(kUpsert, uid, owner, file_name, size_at(entry), text("mime_type"), text("purpose"),
                              text("description"), text("content_hash"), text("created_at"), preview,
                              event.event_id);
    if (!written) {
      refuse(fmt::format("写入附件元数据失败（{}）: {}", uid, written.error()));
      continue;
    }
    // Zero changed rows is the only sign that the WHERE of kUpsert held back the update, and it
    // must be read before another statement runs on this connection.
    if (tx.changes() == 0) {
      log::warn(kTarget, "[Sync] 附件 {} 已属于另一个客户，拒绝改挂到 {}（事件 {}）", uid, owner, event.event_id);
    }
    ++landed;
  }
  if (landed != 0) log::info(kTarget, "[Sync] 落地附件元数据 {} 条（事件 {}）", landed, event.event_id);
  if (refused != 0) {
    log::warn(kTarget, "[Sync] 事件 {} 有 {} 条附件元数据未通过校验（已逐条记录原因）", event.event_id, refused);
  }
}

}  // namespace corvalen::sync
