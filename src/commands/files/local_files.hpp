// The page's local file commands: a file's content as Base64 and its size, Base64 data written as
// a new file into the temporary folder "uploads" under the data folder, and a copy of a chosen
// file into that folder. Temporary files are named by a fresh UUID and a lower-case suffix; an
// attachment that takes one removes it, and the clean-up at start removes the others a day later
// (a streamed upload's unfinished part at once, when its process has ended). Blocking file calls; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "error.hpp"
#include "platform/file_system.hpp"

namespace corvalen {

class Catalogue;

// The size limit of read_file_as_base64 and write_temp_file (10 MiB; the limit itself passes).
inline constexpr std::uint64_t kMaxLocalFileBytes = 10 * 1024 * 1024;
// The largest file save_upload_file copies: the largest the page uploads (an attachment, 100 MiB).
inline constexpr std::uint64_t kMaxSavedUploadBytes = 100 * 1024 * 1024;
// The longest extension of a temporary file (after its leading dots, which are dropped): ASCII
// letters and digits only, "非法扩展名: {}" otherwise (the extension as given), "扩展名过长: {}"
// past this length.
inline constexpr std::size_t kMaxTempExtensionChars = 16;
// get_file_size reads nothing, so it sets no limit of its own.
inline constexpr std::uint64_t kUnboundedFileBytes = std::uint64_t{1} << 62;

// Each reads only a regular file (platform/chosen_file): a folder, FIFO or device is refused.
// The whole file as padded standard Base64.
AppResult<std::string> read_file_as_base64(const std::string& path);
// The size the file system reports for the path (symbolic links followed).
AppResult<std::uint64_t> get_file_size(const std::string& path);
// Writes the decoded data into {data folder}/uploads as "{uuid}{.ext}"; returns the canonical path.
AppResult<std::string> write_temp_file(const std::string& data, const std::string& extension);
// Copies the file (at most kMaxSavedUploadBytes) into {data folder}/uploads as "{uuid}{.ext of the source}"; returns the new path.
AppResult<std::string> save_upload_file(const std::string& file_path);

// A picked file handed over in pieces (the loopback bridge's streamed upload), at most
// kMaxSavedUploadBytes and never held whole: its bytes go into a temporary of this process in
// {data folder}/uploads (platform::FileReplacement, ".{uuid}{.ext}.{pid}-{n}.tmp"), which only a
// finished writer syncs and renames to "{uuid}{.ext}". A writer that is not finished removes its
// temporary; one that a killed process left is removed by the next start. One thread at a time.
class TempUploadWriter {
 public:
  // Creates the file; the extension follows write_temp_file's rules (kMaxTempExtensionChars).
  static AppResult<TempUploadWriter> create(const std::string& extension);
  TempUploadWriter(TempUploadWriter&& other) noexcept;
  TempUploadWriter& operator=(TempUploadWriter&&) = delete;
  TempUploadWriter(const TempUploadWriter&) = delete;
  ~TempUploadWriter();

  // Appends bytes; fails with "文件超过 100MB 限制" past the limit or IO_ERROR
  // "写入临时文件失败: {}", after which the writer takes nothing more.
  AppResult<void> append(std::string_view bytes);
  // Syncs the file, gives it its final name and returns that canonical path.
  AppResult<std::string> finish();

 private:
  TempUploadWriter(std::filesystem::path path, platform::FileReplacement file)
      : path_(std::move(path)), file_(std::move(file)) {}
  std::filesystem::path path_;
  std::optional<platform::FileReplacement> file_;  // none once closed
  std::uint64_t written_ = 0;
};

// Removes the file at `path` when it is one of the uploads folder's own (directly inside it, not
// a link): called once a command has taken what the page handed over that way. Any other path,
// and a failure, are left alone.
void release_temp_upload(const std::string& path);

// The outcome of writing a temporary file: success as it is, an I/O error as IO_ERROR
// "写入临时文件失败: {}".
AppResult<void> temp_write_result(std::error_code outcome);

void register_files_commands(Catalogue& catalogue);

}  // namespace corvalen
