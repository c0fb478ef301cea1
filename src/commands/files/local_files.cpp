/*
 * Reads, measures, copies and creates local files for the page, with new files going into the
 * uploads folder under fresh UUID names. Files chosen by the user are opened through
 * platform::ChosenFile or its reading helper, which apply the size limits given here. Data sent by
 * the page takes one of two ways: write_temp_file decodes it whole, while TempUploadWriter takes
 * it in pieces through create, append and finish. Both get their target from the same helper, so
 * they share the naming and extension rules. release_temp_upload later deletes such a file once it
 * has been used.
 */
#include "commands/files/local_files.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "commands/catalogue.hpp"
#include "commands/files/file_names.hpp"
#include "commands/files/oss_upload.hpp"
#include "platform/chosen_file.hpp"
#include "platform/paths.hpp"
#include "utils/crypto.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;

AppError too_large(std::uint64_t size) {
  return AppError::unknown(fmt::format("文件过大: {} 字节 (最大 {} 字节)", size, kMaxLocalFileBytes));
}

// {data folder}/uploads, created when missing.
AppResult<fs::path> uploads_dir() {
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return fail(AppError::unknown(data_dir.error()));
  // The folder is made on demand, so callers need no set-up step, but a failure to create it
  // surfaces as their own error.
  fs::path dir = *data_dir / "uploads";
  if (auto r = platform::ensure_dir(dir); !r) return fail(AppError::unknown(r.error()));
  return dir;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ".ext" in lower case from the page's extension text, "" for none, or the refusal. After its
// leading dots the extension is ASCII letters and digits only, so that nothing the page sends can
// put a separator, a control or formatting character, a NUL or a second dot into a file name.
AppResult<std::string> temp_suffix(const std::string& extension) {
  if (extension.empty()) return std::string();
  std::string_view rest = extension;
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  // Text made only of dots, such as "..", is refused, whereas an empty extension was accepted
  // above as "no suffix". "..PNG" passes and ends as ".png".
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), is_ascii_alnum))
    return fail(AppError::unknown(fmt::format("非法扩展名: {}", extension)));
  // Measured after the leading dots are gone, so 16 letters pass however many dots stood before
  // them.
  if (rest.size() > kMaxTempExtensionChars) return fail(AppError::unknown(fmt::format("扩展名过长: {}", rest)));
  return "." + text::to_lower(rest);
}

// A new name "{uuid}{.ext}" in the canonical uploads folder, in the order of write_temp_file's
// steps: the folder is made and resolved before the extension is judged.
AppResult<fs::path> new_temp_target(const std::string& extension) {
  auto dir = uploads_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  // Resolving links needs an existing folder, so it follows uploads_dir. The page then receives a
  // path whose folder compares equal to the canonical one that release_temp_upload computes.
  fs::path canonical = fs::canonical(*dir, ec);
  if (ec) return fail(AppError::io(fmt::format("无法解析临时目录: {}", ec.message())));
  auto suffix = temp_suffix(extension);
  if (!suffix) return fail(suffix.error());
  return canonical / (crypto::uuid_v4() + *suffix);
}

}  // namespace

// A zero error code means success, so a caller that has seen a failure must pass a non-zero code
// or the failure is lost.
AppResult<void> temp_write_result(std::error_code outcome) {
  if (!outcome) return {};
  return fail(AppError::io(fmt::format("写入临时文件失败: {}", outcome.message())));
}

// Deletes only after several checks, and each failed check returns silently, since the caller has
// already finished its work and has nothing to undo.
void release_temp_upload(const std::string& path) {
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return;
  std::error_code ec;
  const fs::path uploads = fs::canonical(*data_dir / "uploads", ec);
  if (ec) return;
  const fs::path given(path);
  // symlink_status looks at the entry itself and not at its target, so a link is left alone even
  // when it points to a regular file.
  auto status = fs::symlink_status(given, ec);
  if (ec || !fs::is_regular_file(status)) return;
  // Comparing canonical folders defeats spellings such as "uploads/../other" and linked parents.
  // Only the direct parent counts, so a file in a subfolder of uploads is not removed.
  const fs::path folder = fs::canonical(given.parent_path(), ec);
  if (ec || folder != uploads) return;
  fs::remove(folder / given.filename(), ec);
}

AppResult<std::string> read_file_as_base64(const std::string& path) {
  auto bytes = platform::read_chosen_file(path, kMaxLocalFileBytes);
  if (!bytes) {
    const auto& e = bytes.error();
    // Failures to reach the file and failures to read it get different message prefixes, and an
    // oversized file gets the same message as write_temp_file gives.
    switch (e.fault) {
      case platform::ChosenFileFault::Missing:
      case platform::ChosenFileFault::Inaccessible:
        return fail(AppError::io(fmt::format("获取文件信息失败: {}", e.ec.message())));
      case platform::ChosenFileFault::TooLarge:
        return fail(too_large(e.size));
      default:
        return fail(AppError::io(fmt::format("读取文件失败: {}", e.cause(kMaxLocalFileBytes))));
    }
  }
  return crypto::base64_encode(*bytes);
}

AppResult<std::uint64_t> get_file_size(const std::string& path) {
  // The size comes from the opened file, so a path that cannot be opened as a chosen file fails
  // here instead of reporting a size.
  auto file = platform::ChosenFile::open(path, kUnboundedFileBytes);
  if (!file) return fail(AppError::io(fmt::format("无法读取文件信息: {}", file.error().cause(kUnboundedFileBytes))));
  return file->size();
}

AppResult<std::string> write_temp_file(const std::string& data, const std::string& extension) {
  auto bytes = crypto::base64_decode(data);
  if (!bytes) return fail(AppError::unknown(fmt::format("Base64 解码失败: {}", bytes.error())));
  // The limit applies to the decoded bytes, not to the Base64 text, which is about a third longer.
  // It is checked before the target is prepared, so refused data leaves no file.
  if (bytes->size() > kMaxLocalFileBytes) return fail(too_large(bytes->size()));
  auto target = new_temp_target(extension);
  if (!target) return fail(target.error());
  std::error_code ec;
  {
    std::ofstream out(*target, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    // Closing inside the check matters: buffered bytes may reach the disk only now, and a full
    // disk would otherwise go unnoticed in the destructor.
    if (out) out.close();
    // EIO stands in when errno is zero, because temp_write_result would take a zero code as
    // success.
    if (!out) ec = std::error_code(errno ? errno : EIO, std::generic_category());
  }
  if (auto r = temp_write_result(ec); !r) return fail(r.error());
  return files::path_text(*target);
}

AppResult<std::string> save_upload_file(const std::string& file_path) {
  // The source is opened and checked against the limit before the uploads folder is touched. The
  // same open file is then copied, so the path is not looked up a second time.
  auto source = platform::ChosenFile::open(file_path, kMaxSavedUploadBytes);
  if (!source) return fail(AppError::io(fmt::format("文件复制失败: {}", source.error().cause(kMaxSavedUploadBytes))));
  auto dir = uploads_dir();
  if (!dir) return fail(dir.error());
  fs::path target = *dir / (crypto::uuid_v4() + files::dotted_extension(file_path));
  auto copied = source->copy_to(target);
  if (!copied) return fail(AppError::io(fmt::format("文件复制失败: {}", copied.error().cause(kMaxSavedUploadBytes))));
  // copy_to reports two kinds of failure: its own error result, handled above, and a write error
  // carried inside a successful result. Both must be checked before the path is returned.
  if (copied->write_error) return fail(AppError::io(fmt::format("文件复制失败: {}", copied->write_error.message())));
  return files::path_text(target);
}

AppResult<TempUploadWriter> TempUploadWriter::create(const std::string& extension) {
  auto target = new_temp_target(extension);
  if (!target) return fail(target.error());
  auto file = platform::FileReplacement::begin(platform::real_file_system(), *target);
  // The code from `begin` goes through temp_write_result only to get the common message; it is an
  // error here, so reading `.error()` is valid.
  if (!file) return fail(temp_write_result(file.error()).error());
  return TempUploadWriter(std::move(*target), std::move(*file));
}

// Moving from an optional leaves it engaged with a moved-from value, so `exchange` empties the
// source explicitly. The old writer then refuses append and finish as closed.
TempUploadWriter::TempUploadWriter(TempUploadWriter&& other) noexcept
    : path_(std::move(other.path_)), file_(std::exchange(other.file_, std::nullopt)), written_(other.written_) {}

TempUploadWriter::~TempUploadWriter() = default;

AppResult<void> TempUploadWriter::append(std::string_view bytes) {
  if (!file_) return fail(AppError::io("写入临时文件失败: 文件已关闭"));
  // Dropping the replacement removes its temporary file.
  auto stop = [&](AppError e) -> AppResult<void> {
    file_.reset();
    return fail(std::move(e));
  };
  // Subtracting avoids overflow in `written_ + size`, and cannot wrap because `written_` never
  // passes the limit. With 104857000 bytes written, 600 more fit the limit of 104857600 exactly
  // and 601 are refused.
  if (bytes.size() > kMaxSavedUploadBytes - written_)
    return stop(AppError::unknown(fmt::format("文件超过 {}MB 限制", kMaxSavedUploadBytes >> 20)));
  if (auto ec = file_->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))
    return stop(temp_write_result(ec).error());
  // Counted only after a successful write; a failed one has already closed the writer through
  // `stop`.
  written_ += bytes.size();
  return {};
}

AppResult<std::string> TempUploadWriter::finish() {
  if (!file_) return fail(AppError::io("写入临时文件失败: 文件已关闭"));
  auto ec = file_->commit();
  // The writer is closed whether or not the commit succeeded, so a second finish fails instead of
  // committing again.
  file_.reset();
  if (ec) return fail(temp_write_result(ec).error());
  return files::path_text(path_);
}

void register_files_commands(Catalogue& catalogue) {
  catalogue.add("read_file_as_base64", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto path = call.args.required_path("path");
    return reply_with(read_file_as_base64(path));
  });
  catalogue.add("get_file_size", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto path = call.args.required_path("path");
    return reply_with(get_file_size(path));
  });
  catalogue.add("write_temp_file", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto data = call.args.required<std::string>("data");
    auto extension = call.args.required_path("extension");
    return reply_with(write_temp_file(data, extension));
  });
  catalogue.add("save_upload_file", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto file_path = call.args.required_path("filePath");
    return reply_with(save_upload_file(file_path));
  });
}

}  // namespace corvalen
