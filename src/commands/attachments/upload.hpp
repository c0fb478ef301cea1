// Storing a file the user picked as an attachment of one entity: the copy under
// "attachments/{type}/{id}/", its SHA-256 for de-duplication per entity, the `attachments` row, and
// a 256-pixel WebP thumbnail for pictures. Also the classification of a file by its name.
// Blocking file work on the calling thread; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/pool.hpp"

namespace corvalen {

inline constexpr std::uint64_t kMaxAttachmentBytes = 100ull * 1024 * 1024;

struct UploadParams {
  std::string entity_type;
  std::int64_t entity_id = 0;
  std::string file_path;
  std::optional<std::string> file_name_override;
  std::optional<std::string> description;
  std::optional<std::int64_t> created_by;
  std::string purpose = "document";
  std::optional<std::int64_t> activity_log_id;
  std::optional<std::string> parsed_at;
};

// The `params` argument as an object or an array of nine values in the order above; the error is
// the reader's text ("missing field `filePath`", "invalid type: ...").
std::expected<UploadParams, std::string> read_upload_params(const nlohmann::json& value);

// What the page should tell the user of a file it stored all the same: an empty file, or a
// picture the decoders could not read whole (a cut-off JPEG shows half grey) or at all.
enum class UploadWarning { None, EmptyFile, DamagedPicture };
// null, "empty_file", "damaged_picture".
nlohmann::ordered_json to_json(UploadWarning w);

struct UploadResult {
  std::int64_t id = 0;
  std::string file_name;
  std::string file_path;  // relative to the application data folder
  std::string file_type;
  std::uint64_t file_size = 0;
  std::optional<std::string> thumbnail_path;
  UploadWarning warning = UploadWarning::None;
};
nlohmann::ordered_json to_json(const UploadResult& r);

// The lower-case extension, or "unknown" without one.
std::string file_type_for_path(std::string_view path);
// The MIME type of the lower-case extension ("application/octet-stream" for unlisted ones), or
// none without an extension.
std::optional<std::string> mime_type_for_extension(std::string_view path);
// Whether the extension names a picture: jpg, jpeg, png, gif, bmp, webp (any case).
bool is_image_file(std::string_view path);
// "{stem}_{epoch ms}_{8 hex of a UUID}{.ext}" for the source path.
std::string stored_file_name(std::string_view source_path,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
struct Thumbnail {
  bool picture_incomplete = false;  // the picture decoded only in part (image::Image::incomplete)
};
struct ThumbnailFailure {
  bool picture_damaged = false;  // the decoder refused the picture's data (image::ErrorKind::Damaged)
  std::string message;           // "打开图片失败: {}" / "保存缩略图失败: {}"
};
// Writes a WebP thumbnail of the picture at `picture` (fit within 256 x 256) as the file `out_file`.
std::expected<Thumbnail, ThumbnailFailure> make_thumbnail(const std::filesystem::path& picture,
                                                          const std::filesystem::path& out_file);

// The folder under "attachments" where uploads wait: an upload's copy and thumbnail, under
// temporary names (platform::begin_temporary), stay in the folder of its account's database
// (`incoming_folder`) until the attachment's row is committed; then they are moved to their
// places. What a process ended midway leaves there is finished at the account's next login
// (`finish_interrupted_uploads`, commands/files/temp_cleanup), which alone can tell by the rows
// whether the upload had committed.
inline constexpr std::string_view kIncomingFolder = ".incoming";
// data_dir/"attachments"/".incoming"/{the database file's stem, "matchmaker_{id}"}.
std::filesystem::path incoming_folder(const std::filesystem::path& data_dir, const std::filesystem::path& db_file);

// The upload: the stored or the de-duplicated earlier attachment, or the one message string the
// page shows (the steps' texts, "配置错误: ..." before login). An earlier attachment of the same
// content whose file (or thumbnail) is no longer on disk gets it back from the chosen file, under
// the path its row names. A file taken from the uploads folder (a copy the page handed over) is
// removed once the attachment holds it.
std::expected<UploadResult, std::string> upload_attachment(const SharedPool& shared, const UploadParams& params);

}  // namespace corvalen
