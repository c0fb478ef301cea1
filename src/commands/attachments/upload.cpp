/*
 * Turns a chosen file into a stored attachment and its database row. The parameters are read from
 * JSON into one struct, the file is opened under the size limit and hashed, and the hash together
 * with the entity decides between returning an earlier row and storing a new one. A new file
 * passes through a waiting folder: copy, optional thumbnail, row insert, then renames, so the row
 * exists before the file reaches its final path. Failures travel up as ready-made message strings.
 * The classification helpers look at the path's extension alone, not at the content.
 */
#include "commands/attachments/upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "commands/attachments/attachment_record.hpp"
#include "commands/files/file_names.hpp"
#include "commands/files/local_files.hpp"
#include "commands/args.hpp"
#include "commands/text_bounds.hpp"
#include "platform/chosen_file.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "utils/crash_point.hpp"
#include "utils/crypto.hpp"
#include "utils/image.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace corvalen {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kTarget = "corvalen::commands::attachments";
constexpr int kThumbnailSide = 256;

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Shifting right by 20 bits divides by 1024 * 1024, so the limit of 104857600 bytes is shown as
// 100.
std::string too_large_text() { return fmt::format("文件超过 {}MB 限制", kMaxAttachmentBytes >> 20); }

// ---- the params reader ---------------------------------------------------------------------------

std::string type_error(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", args_detail::describe(v), expected);
}

std::expected<std::string, std::string> text_value(const json& v) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  return v.get<std::string>();
}

std::expected<std::int64_t, std::string> int_value(const json& v) {
  auto i = args_detail::Decode<std::int64_t>::get(v);
  if (!i) return std::unexpected(type_error(v, "i64"));
  return *i;
}

// Folds an absent member and an explicit null into the same empty optional, which counts as
// success; only a present value reaches `read` and can fail. The outer expected carries the error,
// the inner optional the absence.
template <typename T, typename F>
std::expected<std::optional<T>, std::string> nullable(const json* v, F&& read) {
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = read(*v);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

// The nine members in their declared order.
constexpr std::array<const char*, 9> kFields = {"entityType", "entityId",  "filePath", "fileNameOverride", "description",
                                                "createdBy",  "purpose", "activityLogId", "parsedAt"};

// Takes one pointer per member in kFields order, null where the member was absent, so the indexes
// below must stay in step with that array. The first three members are required, the other six go
// through nullable. Nothing is moved into the result until all values have been read without an
// error.
std::expected<UploadParams, std::string> read_fields(const std::array<const json*, 9>& f) {
  UploadParams p;
  // Absence is checked for the required members before their types, so an object with a numeric
  // entityType, an entityId and no filePath reports the missing filePath.
  for (int i = 0; i < 3; ++i) {
    if (!f[i]) return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
  }
  auto entity_type = text_value(*f[0]);
  if (!entity_type) return std::unexpected(entity_type.error());
  auto entity_id = int_value(*f[1]);
  if (!entity_id) return std::unexpected(entity_id.error());
  auto file_path = text_value(*f[2]);
  if (!file_path) return std::unexpected(file_path.error());
  // The path text is judged before the optional members are read, so a refused path hides a type
  // error in one of them.
  if (auto refusal = path_text_refusal(*file_path)) return std::unexpected(*refusal);
  auto name_override = nullable<std::string>(f[3], text_value);
  auto description = nullable<std::string>(f[4], text_value);
  auto created_by = nullable<std::int64_t>(f[5], int_value);
  auto purpose = nullable<std::string>(f[6], text_value);
  auto activity_log_id = nullable<std::int64_t>(f[7], int_value);
  auto parsed_at = nullable<std::string>(f[8], text_value);
  // The six optional members have been read by now; the list keeps their order, so the first one
  // that failed supplies the message. Successful ones contribute a null pointer, because error()
  // may only be asked of a failed value.
  for (const std::string* e : {name_override ? nullptr : &name_override.error(),
                               description ? nullptr : &description.error(), created_by ? nullptr : &created_by.error(),
                               purpose ? nullptr : &purpose.error(),
                               activity_log_id ? nullptr : &activity_log_id.error(),
                               parsed_at ? nullptr : &parsed_at.error()}) {
    if (e) return std::unexpected(*e);
  }
  p.entity_type = std::move(*entity_type);
  p.entity_id = *entity_id;
  p.file_path = std::move(*file_path);
  p.file_name_override = std::move(*name_override);
  p.description = std::move(*description);
  p.created_by = *created_by;
  // An absent or null purpose leaves the struct's default "document" in place; an empty string is
  // a value and replaces it.
  if (*purpose) p.purpose = std::move(**purpose);
  p.activity_log_id = *activity_log_id;
  p.parsed_at = std::move(*parsed_at);
  return p;
}

// ---- files ---------------------------------------------------------------------------------------

// The SHA-256 of the file read in 8 KiB blocks, as lower-case hex, or the step's message; the file
// is back at its start afterwards, for the copy.
std::expected<std::string, std::string> hash_file(platform::ChosenFile& file) {
  crypto::Sha256Stream hash;
  std::array<std::uint8_t, 8192> block{};
  for (;;) {
    auto n = file.read(block);
    if (!n) {
      // The limit can also be met while reading, so this fault gets the same text here as when
      // opening refuses the file.
      if (n.error().fault == platform::ChosenFileFault::TooLarge) return std::unexpected(too_large_text());
      return std::unexpected(fmt::format("读取文件失败: {}", n.error().cause(file.limit())));
    }
    // Zero bytes mark the end of the file. An empty file leaves the loop in the first round and
    // gets the digest of no data.
    if (*n == 0) break;
    // Only the n bytes just read are hashed; the rest of the block may still hold data from an
    // earlier round.
    hash.update({block.data(), *n});
  }
  if (auto back = file.rewind(); !back) return std::unexpected(fmt::format("读取文件失败: {}", back.error().cause(0)));
  auto digest = hash.finish();
  return crypto::hex_encode(digest);
}

// The refusal of a chosen file that cannot be an attachment, in the order the checks meet it.
std::string open_refusal(const platform::ChosenFileError& e, const std::string& path) {
  switch (e.fault) {
    case platform::ChosenFileFault::Missing:
      return fmt::format("文件不存在: {}", path);
    case platform::ChosenFileFault::Inaccessible:
      return fmt::format("无法读取文件信息: {}", e.ec.message());
    case platform::ChosenFileFault::TooLarge:
      return too_large_text();
    case platform::ChosenFileFault::CannotOpen:
      return fmt::format("无法打开文件: {}", e.ec.message());
    // These two faults share the general read message below. Naming them instead of using a
    // default lets a compiler that checks enum switches point out a fault added later.
    case platform::ChosenFileFault::NotRegular:
    case platform::ChosenFileFault::ReadFailed:
      break;
  }
  return fmt::format("读取文件失败: {}", e.cause(kMaxAttachmentBytes));
}

// The error_code overload reports a failure without throwing, which matters because a destructor
// below calls this. The code is dropped, and a file that is already gone is no error.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// The files of one upload while they wait in the incoming folder: each one that has not been
// moved to its place when the upload ends is removed.
class IncomingFiles {
 public:
  IncomingFiles() = default;
  // Two owners of the same list would both remove the files, so copying is switched off.
  IncomingFiles(const IncomingFiles&) = delete;
  IncomingFiles& operator=(const IncomingFiles&) = delete;
  // Runs when the owning scope ends, on success as on failure. A file that was renamed to its
  // place is no longer at its waiting path, so the removal finds nothing there; its entry is still
  // passed to end_temporary to match the begin_temporary in add.
  ~IncomingFiles() {
    for (const auto& p : paths_) {
      remove_quietly(p);
      platform::end_temporary(p);
    }
  }
  // Callers must write to the returned path, since begin_temporary decides the actual name. It is
  // returned as a copy and so stays valid when the vector grows.
  std::filesystem::path add(const std::filesystem::path& dir, std::string_view name) {
    return paths_.emplace_back(platform::begin_temporary(dir, name));
  }

 private:
  std::vector<std::filesystem::path> paths_;
};

std::string write_failure(const std::error_code& ec) {
  return AppError::io(fmt::format("文件写入失败: {}", ec.message())).to_string();
}

// Gives an earlier attachment of the same content its file back when it is no longer on disk (a
// process killed between the row's commit and the file's move, or a file removed by hand), and its
// thumbnail when the row names one that is gone too: the chosen file is copied into the incoming
// folder and moved to the path the row names. A row whose path would leave the data folder is
// left as it is (the listing shows it as damaged).
std::expected<void, std::string> restore_missing_files(platform::ChosenFile& source, const std::string& source_path,
                                                       const std::filesystem::path& db_file,
                                                       const UploadResult& earlier) {
  namespace fs = std::filesystem;
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  auto target = files::resolve_inside(*data_dir, earlier.file_path);
  std::error_code ec;
  // Three cases end here as a success with nothing touched: the row's path does not resolve inside
  // the data folder, the file is present, or its presence cannot be determined. A plain absence
  // does not set ec.
  if (!target || fs::exists(*target, ec) || ec) return {};
  log::warn(kTarget, "[upload_attachment] 附件 #{} 的本机文件已不在，按所选文件恢复: {}", earlier.id, earlier.file_path);
  if (auto r = platform::ensure_dir(target->parent_path()); !r) return std::unexpected(r.error());
  const fs::path incoming_dir = incoming_folder(*data_dir, db_file);
  if (auto r = platform::ensure_dir(incoming_dir); !r) return std::unexpected(r.error());
  IncomingFiles incoming;
  const fs::path copy = incoming.add(incoming_dir, target->filename().string());
  auto copied = source.copy_to(copy);
  // copy_to keeps two failures apart: the outer error concerns the chosen file, write_error the
  // destination, and each gets its own text.
  if (!copied) return std::unexpected(open_refusal(copied.error(), source_path));
  if (copied->write_error) return std::unexpected(write_failure(copied->write_error));
  if (earlier.thumbnail_path) {
    auto thumbnail = files::resolve_inside(*data_dir, *earlier.thumbnail_path);
    // A thumbnail is attempted only when its path resolves inside the data folder, it is known to
    // be absent and its folder is available. Otherwise the step is skipped and the restore goes
    // on.
    if (thumbnail && !fs::exists(*thumbnail, ec) && !ec && platform::ensure_dir(thumbnail->parent_path())) {
      const fs::path thumbnail_copy = incoming.add(incoming_dir, thumbnail->filename().string());
      // A thumbnail that cannot be made or moved only leaves the row showing the picture itself.
      if (auto made = make_thumbnail(copy, thumbnail_copy); !made) {
        log::warn(kTarget, "缩略图生成失败（降级为原图）: {}", made.error().message);
      } else if (fs::rename(thumbnail_copy, *thumbnail, ec); ec) {
        log::warn(kTarget, "缩略图生成失败（降级为原图）: {}", ec.message());
      }
    }
  }
  // The main file is moved last because the thumbnail is made from `copy`, which no longer exists
  // under that name after the rename. Unlike a thumbnail problem, a failure here fails the
  // restore.
  fs::rename(copy, *target, ec);
  if (ec) return std::unexpected(write_failure(ec));
  return {};
}

}  // namespace

// With a database file named matchmaker_7.db the result is attachments/.incoming/matchmaker_7
// under the data folder. Uploads and restores both take their waiting folder from here, so they
// agree on it.
std::filesystem::path incoming_folder(const std::filesystem::path& data_dir, const std::filesystem::path& db_file) {
  return data_dir / "attachments" / kIncomingFolder / db_file.stem();
}

// Brings both accepted shapes to the same array of pointers for read_fields. The pointers refer
// into `value`, which has to stay alive during the call. Unknown members of an object are ignored.
std::expected<UploadParams, std::string> read_upload_params(const json& value) {
  std::array<const json*, 9> fields{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(kFields[i]);
      // A member given as null yields a valid pointer to a null value, so a null entityType
      // becomes a type error, not a missing field, and a null description becomes an empty
      // optional.
      if (it != value.end()) fields[i] = &*it;
    }
    return read_fields(fields);
  }
  if (value.is_array()) {
    // Positions stand in for names here, so the length must be exactly nine and an optional value
    // that is not wanted has to be written as null.
    if (value.size() != kFields.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct UploadParams with 9 elements", value.size()));
    for (std::size_t i = 0; i < kFields.size(); ++i) fields[i] = &value[i];
    // In the array form the required members are present, nulls included.
    for (int i = 0; i < 3; ++i) {
      // These nulls are refused before read_fields looks at types: an array starting with 5, null
      // reports the null in second place, not the number in first. Index 1 is entityId, the only
      // integer among the three.
      if (fields[i]->is_null()) return std::unexpected(type_error(*fields[i], i == 1 ? "i64" : "a string"));
    }
    return read_fields(fields);
  }
  return std::unexpected(type_error(value, "struct UploadParams"));
}

ojson to_json(const UploadResult& r) {
  ojson o;
  o["id"] = r.id;
  o["fileName"] = r.file_name;
  o["filePath"] = r.file_path;
  o["fileType"] = r.file_type;
  o["fileSize"] = r.file_size;
  // Both branches are wrapped in ojson to give the conditional a single type. Without a thumbnail
  // the key is still written, with null.
  o["thumbnailPath"] = r.thumbnail_path ? ojson(*r.thumbnail_path) : ojson(nullptr);
  o["warning"] = to_json(r.warning);
  return o;
}

ojson to_json(UploadWarning w) {
  switch (w) {
    case UploadWarning::EmptyFile: return "empty_file";
    case UploadWarning::DamagedPicture: return "damaged_picture";
    case UploadWarning::None: break;
  }
  // Reached for None, and for a value outside the enum.
  return nullptr;
}

std::string file_type_for_path(std::string_view path) {
  auto ext = files::extension_of(path);
  // An extension that is not valid UTF-8 is treated like a missing one, so it never becomes part
  // of the result.
  if (!ext || !crypto::is_valid_utf8(*ext)) return "unknown";
  return text::to_lower(*ext);
}

std::optional<std::string> mime_type_for_extension(std::string_view path) {
  auto ext = files::extension_of(path);
  if (!ext || !crypto::is_valid_utf8(*ext)) return std::nullopt;
  // The lookup compares with the lower-cased extension, so a key written with a capital letter
  // would never match.
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"txt", "text/plain"},
      {"json", "application/json"},
      {"zip", "application/zip"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
  };
  std::string lower = text::to_lower(*ext);
  for (const auto& [k, v] : kTable) {
    if (k == lower) return std::string(v);
  }
  return std::string("application/octet-stream");
}

bool is_image_file(std::string_view path) {
  auto ext = files::extension_of(path);
  if (!ext) return false;
  std::string lower = text::to_lower(*ext);
  // These are the same six extensions as the image rows of the MIME table. One added to only one
  // of the two lists would get an image type without a thumbnail attempt, or the attempt without
  // the type.
  for (std::string_view e : {"jpg", "jpeg", "png", "gif", "bmp", "webp"}) {
    if (lower == e) return true;
  }
  return false;
}

// The time and eight characters of a random UUID keep uploads of equally named files apart. A
// source named report.pdf, 5000 ms after the epoch, gives a name such as report_5000_1a2b3c4d.pdf.
// A path without a final component uses the stem "file".
std::string stored_file_name(std::string_view source_path, std::chrono::system_clock::time_point now) {
  auto name = files::final_component(source_path);
  std::string stem = name ? text::lossy_utf8(files::stem_of_name(*name)) : "file";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return fmt::format("{}_{}_{}{}", stem, ms, crypto::uuid_v4().substr(0, 8), files::dotted_extension(source_path));
}

// Reads, decodes, scales, encodes and writes in that order, returning at the first failure. The
// damaged flag is set only when decoding fails with ErrorKind::Damaged; reading, encoding and
// writing errors leave it false, so they are not blamed on the picture.
std::expected<Thumbnail, ThumbnailFailure> make_thumbnail(const std::filesystem::path& picture,
                                                          const std::filesystem::path& out_file) {
  auto failed = [](std::string message, bool damaged = false) {
    return std::unexpected(ThumbnailFailure{damaged, std::move(message)});
  };
  auto bytes = platform::read_chosen_file(picture, kMaxAttachmentBytes);
  if (!bytes) return failed(fmt::format("打开图片失败: {}", bytes.error().cause(kMaxAttachmentBytes)));
  auto img = image::decode(*bytes);
  if (!img) {
    return failed(fmt::format("打开图片失败: {}", img.error().message), img.error().kind == image::ErrorKind::Damaged);
  }
  auto [w, h] = image::fit_within(img->width, img->height, kThumbnailSide);
  auto webp = image::encode_webp(image::resize_triangle(*img, w, h));
  if (!webp) return failed(fmt::format("保存缩略图失败: {}", webp.error().message));
  std::ofstream out(out_file, std::ios::binary | std::ios::trunc);
  if (!out) return failed(fmt::format("保存缩略图失败: {}", os_error(errno)));
  out.write(reinterpret_cast<const char*>(webp->data()), static_cast<std::streamsize>(webp->size()));
  // Closing flushes the buffer, so a write that fails only at that point, for instance on a full
  // disk, is caught by the check below instead of being lost in the destructor.
  out.close();
  if (!out) {
    // Keeps a partly written WebP from staying behind at out_file.
    remove_quietly(out_file);
    return failed(fmt::format("保存缩略图失败: {}", os_error(errno)));
  }
  return Thumbnail{img->incomplete};
}

// The file is opened and hashed before the pool is asked for, so a missing file is reported even
// when no database is available. Until the INSERT succeeds a failure leaves no new row; after it,
// the row has to be corrected or deleted by a further statement, as no transaction is opened here.
std::expected<UploadResult, std::string> upload_attachment(const SharedPool& shared, const UploadParams& p) {
  namespace fs = std::filesystem;
  // The entity type becomes a folder name: it must stay one harmless component.
  if (!is_safe_file_name(p.entity_type))
    return std::unexpected(fmt::format("附件所属类型不是合法的文件夹名: {}", p.entity_type));
  using namespace text_bounds;
  if (auto refusal = first_too_long({{"文件名", p.file_name_override, kAttachmentNameChars},
                                     {"描述", p.description, kAttachmentDescriptionChars},
                                     {"用途", p.purpose, kShortChars},
                                     {"解析时间", p.parsed_at, kShortChars}}))
    return std::unexpected(refusal->message());

  auto source = platform::ChosenFile::open(p.file_path, kMaxAttachmentBytes);
  if (!source) return std::unexpected(open_refusal(source.error(), p.file_path));
  auto hash = hash_file(*source);
  if (!hash) return std::unexpected(hash.error());

  auto pool = get_pool(shared);
  if (!pool) return std::unexpected(pool.error().to_string());
  auto conn = (*pool)->acquire();
  if (!conn) return std::unexpected(fmt::format("查询附件失败: {}", conn.error()));

  // Equal content counts as a duplicate only within the same entity; another entity gets its own
  // copy. Name, description and purpose are not compared, so on a match the earlier row is
  // returned with its own values.
  auto found = (*conn)->query_int(
      "SELECT id FROM attachments WHERE entity_type = ? AND entity_id = ? AND content_hash = ? LIMIT 1", p.entity_type,
      p.entity_id, *hash);
  if (!found) return std::unexpected(fmt::format("查询附件失败: {}", found.error()));
  // An id of 0 is treated like no match.
  if (*found && **found) {
    std::int64_t id = **found;
    log::info(kTarget, "[upload_attachment] Deduplicated: file {} already attached as #{}", p.file_path, id);
    auto st = (*conn)->prepare(
        "SELECT id, file_name, file_path, file_type, file_size, thumbnail_path FROM attachments WHERE id = ?");
    if (!st) return std::unexpected(fmt::format("查询已有附件失败: {}", st.error()));
    st->bind_all(id);
    auto row = st->step();
    if (!row) return std::unexpected(fmt::format("查询已有附件失败: {}", row.error()));
    // A row deleted between the two queries ends here as an error.
    if (!*row) return std::unexpected(fmt::format("查询已有附件失败: {}", "no rows returned"));
    // Columns are read by their position in the SELECT and fill the struct in its declared order,
    // so both must change together. A negative size is raised to 0 before the cast, since -1 would
    // become 18446744073709551615.
    UploadResult earlier{st->get_int(0),
                         text::lossy_utf8(st->get_text(1)),
                         text::lossy_utf8(st->get_text(2)),
                         text::lossy_utf8(st->get_text(3)),
                         static_cast<std::uint64_t>(std::max<std::int64_t>(0, st->get_int(4))),
                         st->get_opt_text(5),
                         UploadWarning::None};
    if (auto restored = restore_missing_files(*source, p.file_path, (*pool)->path(), earlier); !restored)
      return std::unexpected(restored.error());
    // Comes after the restore, which may still copy from the chosen file.
    release_temp_upload(p.file_path);
    return earlier;
  }

  // An override is taken as given, even when empty. This is only the name recorded in the row; the
  // name on disk comes from the source path through stored_file_name.
  std::string file_name = p.file_name_override
                              ? *p.file_name_override
                              : files::final_component(p.file_path).transform([](std::string_view n) {
                                  return text::lossy_utf8(n);
                                }).value_or("unknown");
  std::string stored = stored_file_name(p.file_path);
  // This path goes into the row and must describe the same place as `target` below, because a
  // later restore resolves it against the data folder to find the file.
  std::string relative = fmt::format("attachments/{}/{}/{}", p.entity_type, p.entity_id, stored);

  auto data_dir = platform::app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  const fs::path attachments = *data_dir / "attachments";
  fs::path target_dir = attachments / p.entity_type / std::to_string(p.entity_id);
  if (auto r = platform::ensure_dir(target_dir); !r) return std::unexpected(r.error());
  // The copy (and its thumbnail) wait in the account's incoming folder until the row is committed,
  // so that a process ended midway leaves only files there, which the account's next login moves
  // to their places when their row was committed and removes otherwise.
  const fs::path incoming_dir = incoming_folder(*data_dir, (*pool)->path());
  if (auto r = platform::ensure_dir(incoming_dir); !r) return std::unexpected(r.error());
  IncomingFiles incoming;
  // Nothing is written to this path before the final rename. It lies under the same attachments
  // folder as the waiting copy, which normally keeps both on one file system; rename cannot cross
  // to another.
  const fs::path target = target_dir / stored;
  const fs::path copy = incoming.add(incoming_dir, stored);
  auto copied = source->copy_to(copy);
  if (!copied) return std::unexpected(open_refusal(copied.error(), p.file_path));
  if (copied->write_error) return std::unexpected(write_failure(copied->write_error));
  // The size comes from the bytes actually copied, so the row describes the stored file.
  const std::uint64_t size = copied->bytes;

  // Both classifications use the chosen path, so an override with another extension changes the
  // recorded name but not the type.
  std::string file_type = file_type_for_path(p.file_path);
  auto mime_type = mime_type_for_extension(p.file_path);

  // An empty file or a damaged picture is kept as the user gave it; the page is told.
  UploadWarning warning = size == 0 ? UploadWarning::EmptyFile : UploadWarning::None;
  std::optional<std::string> thumbnail_path;
  fs::path thumbnail_copy;
  fs::path thumbnail_file;
  // Leaving out empty pictures also keeps their EmptyFile warning from being replaced by
  // DamagedPicture.
  if (is_image_file(p.file_path) && size > 0) {
    fs::path thumbs = attachments / "thumbnails";
    if (platform::ensure_dir(thumbs)) {
      const std::string name = crypto::uuid_v4() + ".webp";
      thumbnail_copy = incoming.add(incoming_dir, name);
      if (auto thumb = make_thumbnail(copy, thumbnail_copy)) {
        // A set thumbnail_path is the signal for the rename after the insert. When making the
        // thumbnail fails it stays empty, and whatever is left in the waiting folder falls to
        // IncomingFiles.
        thumbnail_path = "attachments/thumbnails/" + name;
        thumbnail_file = thumbs / name;
        if (thumb->picture_incomplete) warning = UploadWarning::DamagedPicture;
      } else {
        log::warn(kTarget, "缩略图生成失败（降级为原图）: {}", thumb.error().message);
        // Other failures, such as one while writing, leave the warning at None.
        if (thumb.error().picture_damaged) warning = UploadWarning::DamagedPicture;
      }
    }
  }

  std::optional<std::string> parsed_at;
  // A given non-empty time is used as it is, a given empty string means no time even for
  // "ai_source", and an absent one becomes the current local time only for "ai_source".
  if (p.parsed_at) {
    if (!p.parsed_at->empty()) parsed_at = *p.parsed_at;
  } else if (p.purpose == "ai_source") {
    parsed_at = timefmt::local_db_time();
  }

  // The fourteen values must follow the order of the column list. The hash stored last is what the
  // duplicate query above matches in later uploads. If the insert fails, IncomingFiles removes the
  // waiting copy and thumbnail.
  auto inserted = (*conn)->execute(
      "INSERT INTO attachments (entity_type, entity_id, file_name, file_path, file_type, file_size, mime_type, "
      "description, created_by, purpose, activity_log_id, thumbnail_path, parsed_at, content_hash) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      p.entity_type, p.entity_id, file_name, relative, file_type, static_cast<std::int64_t>(size), mime_type,
      p.description, p.created_by, p.purpose, p.activity_log_id, thumbnail_path, parsed_at, *hash);
  if (!inserted) return std::unexpected(fmt::format("数据库插入失败: {}", inserted.error()));
  // Must be read on the same connection and before another insert on it, because SQLite keeps this
  // value per connection.
  const std::int64_t id = (*conn)->last_insert_rowid();
  // Sits between the committed row and the renames, the moment when the row exists while its files
  // are still waiting.
  crash_point("attachment_committed");
  // A thumbnail that cannot be moved only costs the row its thumbnail; a copy that cannot be moved
  // takes the row back, which then has no file.
  if (thumbnail_path) {
    std::error_code ec;
    fs::rename(thumbnail_copy, thumbnail_file, ec);
    if (ec) {
      log::warn(kTarget, "缩略图生成失败（降级为原图）: {}", ec.message());
      (void)(*conn)->execute("UPDATE attachments SET thumbnail_path = NULL WHERE id = ?", id);
      // Keeps the returned result in step with the row, and tells the failure branch below that
      // there is no moved thumbnail to remove.
      thumbnail_path.reset();
    }
  }
  std::error_code moved;
  fs::rename(copy, target, moved);
  if (moved) {
    (void)(*conn)->execute("DELETE FROM attachments WHERE id = ?", id);
    // The thumbnail has already left the waiting folder, out of reach of IncomingFiles, so it is
    // removed here.
    if (thumbnail_path) remove_quietly(thumbnail_file);
    return std::unexpected(write_failure(moved));
  }
  // The failures above return before this point, so the chosen file is not released and the upload
  // can be tried again.
  release_temp_upload(p.file_path);
  return UploadResult{id, file_name, relative, file_type, size, thumbnail_path, warning};
}

}  // namespace corvalen
