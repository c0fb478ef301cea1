#include "commands/files/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "commands/catalogue.hpp"
#include "commands/files/file_names.hpp"
#include "commands/files/oss_upload.hpp"
#include "platform/paths.hpp"
#include "utils/crypto.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

AppError too_large(std::uint64_t size) {
  return AppError::unknown(fmt::format("文件过大: {} 字节 (最大 {} 字节)", size, kMaxLocalFileBytes));
}

// {data folder}/uploads, created when missing.
AppResult<fs::path> uploads_dir() {
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return fail(AppError::unknown(data_dir.error()));
  fs::path dir = *data_dir / "uploads";
  if (auto r = platform::ensure_dir(dir); !r) return fail(AppError::unknown(r.error()));
  return dir;
}

// ".ext" in lower case from the page's extension text, "" for none, or the refusal.
AppResult<std::string> temp_suffix(const std::string& extension) {
  if (extension.empty()) return std::string();
  std::string_view rest = extension;
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos || rest.find('\\') != std::string_view::npos ||
      rest.find("..") != std::string_view::npos)
    return fail(AppError::unknown(fmt::format("非法扩展名: {}", extension)));
  if (rest.size() > 16) return fail(AppError::unknown(fmt::format("扩展名过长: {}", rest)));
  return "." + text::to_lower(rest);
}

}  // namespace

std::expected<std::string, std::error_code> read_file_bytes(const std::string& path, std::uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string bytes;
  char block[65536];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(std::error_code(err, std::generic_category()));
    }
    if (n == 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
    if (bytes.size() > limit) {
      ::close(fd);
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
  }
  ::close(fd);
  return bytes;
}

AppResult<void> temp_write_result(std::error_code outcome) {
  if (!outcome) return {};
  return fail(AppError::io(fmt::format("写入临时文件失败: {}", outcome.message())));
}

AppResult<std::string> read_file_as_base64(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(AppError::io(fmt::format("获取文件信息失败: {}", os_error(errno))));
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxLocalFileBytes) return fail(too_large(size));
  auto bytes = read_file_bytes(path, kMaxLocalFileBytes);
  if (!bytes) {
    // The file may have grown since its size was read; the limit holds for what is read.
    if (bytes.error() == std::errc::file_too_large) return fail(too_large(kMaxLocalFileBytes + 1));
    return fail(AppError::io(fmt::format("读取文件失败: {}", bytes.error().message())));
  }
  return crypto::base64_encode(crypto::as_bytes(*bytes));
}

AppResult<std::uint64_t> get_file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(AppError::io(fmt::format("无法读取文件信息: {}", os_error(errno))));
  return static_cast<std::uint64_t>(st.st_size);
}

AppResult<std::string> write_temp_file(const std::string& data, const std::string& extension) {
  auto bytes = crypto::base64_decode(data);
  if (!bytes) return fail(AppError::unknown(fmt::format("Base64 解码失败: {}", bytes.error())));
  if (bytes->size() > kMaxLocalFileBytes) return fail(too_large(bytes->size()));
  auto dir = uploads_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::path canonical = fs::canonical(*dir, ec);
  if (ec) return fail(AppError::io(fmt::format("无法解析临时目录: {}", ec.message())));
  auto suffix = temp_suffix(extension);
  if (!suffix) return fail(suffix.error());
  fs::path target = canonical / (crypto::uuid_v4() + *suffix);
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    if (out) out.close();
    if (!out) ec = std::error_code(errno ? errno : EIO, std::generic_category());
  }
  if (auto r = temp_write_result(ec); !r) return fail(r.error());
  return files::path_text(target);
}

AppResult<std::string> save_upload_file(const std::string& file_path) {
  auto dir = uploads_dir();
  if (!dir) return fail(dir.error());
  fs::path target = *dir / (crypto::uuid_v4() + files::dotted_extension(file_path));
  std::error_code ec;
  if (!fs::copy_file(fs::path(file_path), target, fs::copy_options::none, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::io_error);
    return fail(AppError::io(fmt::format("文件复制失败: {}", ec.message())));
  }
  return files::path_text(target);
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
