/*
 * Turns a client's attachment rows into JSON entries under derived ids, adding preview bytes when
 * the ledger has no row for that receiver, id and hash. Building a block only reads the ledger.
 * The record functions write it afterwards, taking ids and hashes from the event itself, so they
 * need the same receiver id the block was built for. Until they run, the next block for that
 * receiver carries the same bytes again. The two checks at the end test the form of names and ids
 * without the database.
 */
#include "sync/attachment_payload.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "db/row_reader.hpp"
#include "keys/master_key.hpp"
#include "platform/chosen_file.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/json_text.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::attachment_payload";

// The trailing space matters, because build_attachment_block appends its WHERE clause directly to
// this text.
constexpr std::string_view kColumns =
    "SELECT id, entity_type, entity_id, activity_log_id, file_name, file_size, mime_type, purpose, description, "
    "thumbnail_path, content_hash, created_at FROM attachments ";

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The file name's extension in ASCII lower case; "webp" when it has none or it is not UTF-8.
std::string thumbnail_format(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // A trailing dot counts as no extension: in "a." the dot is at 1 and the size is 2, so 1 + 1 ==
  // 2 gives "webp". A name such as ".png" gives "png".
  if (dot == std::string::npos || dot + 1 == name.size()) return "webp";
  std::string ext = name.substr(dot + 1);
  // The result becomes a JSON string, and nlohmann::json by default throws when it serializes
  // invalid UTF-8.
  if (!crypto::is_valid_utf8(ext)) return "webp";
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// The whole preview file when it holds 1..kMaxThumbnailBytes bytes; none otherwise. A file that
// is too big is refused from its size, without reading it.
std::optional<std::vector<std::uint8_t>> read_thumbnail(const std::filesystem::path& path) {
  // Only a regular file, and nothing past the limit even when it grows while it is read.
  auto bytes = platform::read_chosen_file(path, kMaxThumbnailBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

// A relative stored path is taken from the data directory; without one it stays relative, so the
// process's working directory decides where it points.
std::filesystem::path resolve_thumbnail(const std::string& stored) {
  std::filesystem::path p(stored);
  if (p.is_absolute()) return p;
  auto data_dir = crypto::get_crypto_data_dir();
  return data_dir ? *data_dir / p : p;
}

// True when the ledger says this receiver already has these bytes; a failed lookup counts as not.
bool thumbnail_already_sent(db::Connection& conn, std::int64_t receiver_id, const std::string& uid,
                            const std::string& hash) {
  // The outer value is missing when the query failed, the inner one when no row matched. Both give
  // false, since a repeated preview costs less than one withheld.
  auto found = conn.query_int(
      "SELECT 1 FROM attachment_sync_sent WHERE receiver_id = ? AND attachment_uid = ? AND content_hash = ?",
      receiver_id, uid, hash);
  return found && found->has_value();
}

}  // namespace

std::string derive_attachment_uid(std::string_view owner_client_uid, std::string_view entity_type,
                                  const std::optional<std::string>& content_hash, std::string_view file_name,
                                  std::int64_t file_size, std::string_view created_at) {
  // Changing the order, separators or encoding below gives the same file a new id, which no longer
  // matches ledger rows already written.
  std::string input;
  input.append(owner_client_uid).append("|").append(entity_type).append("|");
  if (content_hash) {
    // With a hash, the name, size and time stay out of the id, so two rows of one owner and entity
    // type with the same content share it.
    input.append(*content_hash);
  } else {
    input.append("nohash|").append(file_name).append("|");
    auto u = static_cast<std::uint64_t>(file_size);
    // Fixed byte order keeps the id equal on every machine: size 258 is 0x0102 and is appended as
    // 02 01 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
    input.append("|").append(created_at);
  }
  auto digest = crypto::sha256(crypto::as_bytes(input));
  // 16 bytes give 32 hex digits; with the 7-character prefix that makes the 39 characters
  // is_valid_attachment_uid requires.
  return "att-v1-" + crypto::hex_encode(crypto::ByteView(digest.data(), 16));
}

nlohmann::json build_attachment_block(db::Connection& conn, const AttachmentSource& source,
                                      std::string_view owner_client_uid, std::int64_t receiver_id) {
  nlohmann::json block = nlohmann::json::array();
  std::string sql(kColumns);
  // Both clauses take the id first and the limit second, so one bind_all serves either.
  sql += source.kind == AttachmentSource::Kind::Member
             ? "WHERE entity_type = 'member' AND entity_id = ? ORDER BY created_at, id LIMIT ?"
             : "WHERE activity_log_id = ? ORDER BY created_at, id LIMIT ?";
  // Returns a fresh empty array, so a read that fails halfway also drops the entries already
  // gathered.
  auto failed = [&](const std::string& error) {
    log::warn(kTarget, "[Sync] 读取附件元数据失败，本次载荷不带附件块: {}", fmt::format("查询附件列表失败: {}", error));
    return nlohmann::json::array();
  };
  auto st = conn.prepare(sql);
  if (!st) return failed(st.error());
  st->bind_all(source.id, static_cast<std::int64_t>(kMaxAttachmentsPerEvent + 1));

  db::RowReader row(*st);
  std::size_t rows = 0;
  for (;;) {
    auto more = st->step();
    if (!more) return failed(more.error());
    if (!*more) break;
    if (++rows > kMaxAttachmentsPerEvent) break;  // the 21st row only tells that there are more

    auto entity_type = row.text("entity_type");
    auto file_name = row.text("file_name");
    // The row has already been counted, so 20 rows with one lacking a name give 19 entries.
    if (!entity_type || !file_name) continue;
    // A missing size becomes 0 and a missing time an empty string; for a row without a hash both
    // defaults enter the id.
    std::int64_t file_size = row.int64("file_size").value_or(0);
    auto content_hash = row.text("content_hash");
    std::string created_at = row.text("created_at").value_or("");
    auto thumbnail_path = row.text("thumbnail_path");

    std::string uid =
        derive_attachment_uid(owner_client_uid, *entity_type, content_hash, *file_name, file_size, created_at);
    nlohmann::json entry = {
        {"attachment_uid", uid},
        {"content_hash", text_or_null(content_hash)},
        {"created_at", created_at},
        {"description", text_or_null(row.text("description"))},
        {"file_name", *file_name},
        {"file_size", file_size},
        {"mime_type", text_or_null(row.text("mime_type"))},
        {"purpose", text_or_null(row.text("purpose"))},
    };
    // The hash is required because the ledger is keyed by it, and it is tested before being
    // dereferenced.
    if (thumbnail_path && content_hash && !thumbnail_already_sent(conn, receiver_id, uid, *content_hash)) {
      auto path = resolve_thumbnail(*thumbnail_path);
      // On failure the entry keeps its metadata but gets no "thumbnail" key, so nothing is
      // recorded and a later event tries again.
      if (auto bytes = read_thumbnail(path)) {
        entry["thumbnail"] = {{"bytes_b64", crypto::base64_encode(*bytes)}, {"format", thumbnail_format(path)}};
      } else {
        log::warn(kTarget, "[Sync] 附件 {} 的缩略图不可读或超出上限，本次不带字节", uid);
      }
    }
    block.push_back(std::move(entry));
  }
  if (rows > kMaxAttachmentsPerEvent) {
    log::warn(kTarget, "[Sync] 附件超过每事件上限 {} 条，超出的条目未随本次载荷发出", kMaxAttachmentsPerEvent);
  }
  return block;
}

void record_thumbnail_sent(db::Connection& conn, std::string_view plaintext, std::int64_t receiver_id) {
  record_event_thumbnails_sent(conn, json_text::parse_or_discarded(plaintext), receiver_id);
}

void record_event_thumbnails_sent(db::Connection& conn, const nlohmann::json& event, std::int64_t receiver_id) {
  // Must come before the object test: a discarded value is not an object either and would return
  // without the warning.
  if (event.is_discarded()) {
    log::warn(kTarget, "[Sync] 明文载荷解析失败，缩略图发送记账跳过（下一轮会重发一次字节）");
    return;
  }
  if (!event.is_object()) return;
  auto data = event.find("data");
  if (data == event.end() || !data->is_object()) return;
  auto list = data->find("attachments");
  if (list == data->end() || !list->is_array()) return;
  for (const auto& entry : *list) {
    // Recording an entry that carried no bytes would mark its preview as sent and keep it from
    // this receiver.
    if (!entry.is_object() || !entry.contains("thumbnail")) continue;
    auto uid = entry.find("attachment_uid");
    auto hash = entry.find("content_hash");
    // The type test comes first because get_ref throws on a mismatch; a malformed entry is skipped
    // and the rest are still recorded.
    if (uid == entry.end() || !uid->is_string() || uid->get_ref<const std::string&>().empty()) continue;
    if (hash == entry.end() || !hash->is_string() || hash->get_ref<const std::string&>().empty()) continue;
    auto written = conn.execute(
        "INSERT OR REPLACE INTO attachment_sync_sent (receiver_id, attachment_uid, content_hash) VALUES (?, ?, ?)",
        receiver_id, uid->get_ref<const std::string&>(), hash->get_ref<const std::string&>());
    if (!written) {
      log::warn(kTarget, "[Sync] 缩略图发送记账失败，下次可能重发: {}",
                fmt::format("写入缩略图发送记录失败: {}", written.error()));
    }
  }
}

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Counts code points, not bytes: 255 Chinese characters of three UTF-8 bytes each pass with 765
  // bytes.
  if (text::char_count(name) > 255) return false;
  for (char32_t c : text::code_points(name)) {
    if (c == U'/' || c == U'\\' || text::is_control(c)) return false;
  }
  return true;
}

bool is_valid_attachment_uid(std::string_view uid) {
  constexpr std::string_view kPrefix = "att-v1-";
  if (uid.size() != 39 || !uid.starts_with(kPrefix)) return false;
  for (char c : uid.substr(kPrefix.size())) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace corvalen::sync
