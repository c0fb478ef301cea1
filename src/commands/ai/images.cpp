/*
 * Turns a picture file on disk into the data URL that a model request carries.
 * `load_image_data_url` opens the file, optionally sends it through `compress_image_for_ai`, reads
 * whichever source results and encodes it as base64. The two functions are joined by
 * `ImageToRead`: its `temporary` flag decides who owns the file, how it is read, whether its
 * content is still to be checked and which MIME type applies. Re-encoded copies pass through a
 * private folder and are removed as soon as they have been read.
 */
#include "commands/ai/images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "commands/files/pictures.hpp"
#include "platform/chosen_file.hpp"
#include "platform/paths.hpp"
#include "utils/crypto.hpp"
#include "utils/image.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;

// Applies to width and height separately, so the longer side decides.
constexpr int kBoundSide = 1920;
constexpr int kJpegQuality = 75;
constexpr const char* kLogTarget = "corvalen::commands::ai";

// "Photo.JPG" gives "jpg", and a path without an extension gives an empty text. The cast to
// unsigned char matters because `tolower` is undefined for negative values, which bytes of
// non-ASCII names can be.
std::string lower_extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The file's bytes; a file that is not a regular one or is over the image limit is refused.
std::expected<std::string, platform::ChosenFileError> read_whole(const std::string& path) {
  return platform::read_chosen_text(path, kMaxImageFileBytes);
}

// Decodes by the format the extension names; a file whose content is another format fails.
std::expected<image::Image, std::string> decode_by_extension(const std::string& path, platform::ChosenFile& file) {
  std::string ext = lower_extension(path);
  image::Format expected;
  // Any other extension, "gif" included, is refused, so such a file cannot be re-encoded.
  if (ext == "jpg" || ext == "jpeg") expected = image::Format::Jpeg;
  else if (ext == "png") expected = image::Format::Png;
  else if (ext == "webp") expected = image::Format::Webp;
  else return std::unexpected(fmt::format("unsupported image format \"{}\"", ext));
  // Reads through the handle that was already opened, so the size check and the decoding concern
  // the same file even if the path is replaced meanwhile.
  auto bytes = file.read_rest_text();
  if (!bytes) return std::unexpected(bytes.error().cause(kMaxImageFileBytes));
  std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  // A JPEG saved as "x.png" stops at this test: the sniffed format is Jpeg while the name promises
  // Png.
  if (image::sniff_format(view) != expected)
    return std::unexpected(fmt::format("the content is not {}", image::format_extension(expected)));
  auto decoded = image::decode(view);
  if (!decoded) return std::unexpected(std::move(decoded.error().message));
  return std::move(*decoded);
}

// Our own folder for re-encoded copies: created 0700, refused when it is a link or not ours.
std::expected<fs::path, std::string> private_image_dir() {
  auto base = platform::app_data_dir();
  if (!base) return std::unexpected(base.error());
  fs::path dir = *base / "ai-images";
  std::error_code ec;
  // The error code is not examined because a missing base folder makes the `mkdir` below fail with
  // its own reason.
  fs::create_directories(*base, ec);
  // An existing entry is accepted for the moment, as it is normally the folder of an earlier run;
  // the checks below decide whether it may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  // `lstat` does not follow links, so a symbolic link shows up as a link and fails the directory
  // test.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} is not a private folder", dir.string()));
  // A folder of ours with wider rights, such as 0755, is narrowed to 0700 before anything is
  // written into it.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return dir;
}

// Creates `target` and fails if the name already exists. Any failure after the creation removes
// the file, so no partial picture stays behind.
std::expected<void, std::string> write_exclusive(const fs::path& target, const std::vector<std::uint8_t>& bytes) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write has stored nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is taken first because `close` and `unlink` may overwrite `errno`.
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(target.c_str());
      return std::unexpected(why);
    }
    // `write` may accept fewer bytes than offered; the next round continues from this offset.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on closing, so this result counts as part of the
  // write.
  if (::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(target.c_str());
    return std::unexpected(why);
  }
  return {};
}

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

}  // namespace

std::expected<ImageToRead, std::string> compress_image_for_ai(const std::string& path, std::uint64_t threshold) {
  auto file = platform::ChosenFile::open(path, kMaxImageFileBytes);
  if (!file) return std::unexpected(fmt::format("无法读取文件信息: {}", file.error().cause(kMaxImageFileBytes)));
  const std::uint64_t size = file->size();
  // The limit is inclusive: with the usual threshold, a file of exactly 2097152 bytes is passed on
  // as it is.
  if (size <= threshold) return ImageToRead{path, false};
  auto decoded = decode_by_extension(path, *file);
  if (!decoded) return std::unexpected(fmt::format("图片解码失败 {}: {}", path, decoded.error()));
  image::Image picture = std::move(*decoded);
  // A 1920 x 1080 picture skips the scaling but is still re-encoded.
  if (picture.width > kBoundSide || picture.height > kBoundSide) {
    auto [w, h] = image::fit_within(picture.width, picture.height, kBoundSide);
    picture = image::resize_triangle(picture, w, h);
  }
  auto dir = private_image_dir();
  if (!dir) return std::unexpected(fmt::format("图片压缩写入失败: {}", dir.error()));
  // The random name keeps simultaneous calls from meeting on one file, which the exclusive
  // creation would refuse.
  fs::path target = *dir / fmt::format("aim_img_{}.jpg", crypto::uuid_v4());
  auto jpeg = image::encode_jpeg(picture, kJpegQuality);
  if (!jpeg) return std::unexpected(fmt::format("图片压缩写入失败: {}", jpeg.error().message));
  if (auto written = write_exclusive(target, *jpeg); !written)
    return std::unexpected(fmt::format("图片压缩写入失败: {}", written.error()));
  std::error_code ec;
  // The new size serves only the log line; if it cannot be read, 0.0 is logged and the call still
  // succeeds.
  auto new_size = fs::file_size(target, ec);
  log::info(kLogTarget, "[图片压缩] {} ({:.1f}MB → {:.1f}MB)", path, mib(size), ec ? 0.0 : mib(new_size));
  // From this point the caller owns the copy and has to delete it.
  return ImageToRead{target.string(), true};
}

std::expected<std::string, std::string> load_image_data_url(const std::string& path, bool compress) {
  // Opened even when compression follows, so an oversized file gets its own message instead of the
  // compressor's general one.
  auto file = platform::ChosenFile::open(path, kMaxImageFileBytes);
  if (!file) {
    if (file.error().fault == platform::ChosenFileFault::TooLarge)
      return std::unexpected(fmt::format("图片文件过大（超过 20 MB）：{}", path));
    return std::unexpected(fmt::format("无法访问图片文件 {}: {}", path, file.error().cause(kMaxImageFileBytes)));
  }
  ImageToRead source{path, false};
  if (compress) {
    auto compressed = compress_image_for_ai(path, kImageCompressThreshold);
    if (!compressed) return std::unexpected(compressed.error());
    source = std::move(*compressed);
  }
  // A copy is read by its path, while the caller's file is read through the handle opened above.
  auto bytes = source.temporary ? read_whole(source.path) : file->read_rest_text();
  // Deleted before the read result is examined, so a failed read leaves no copy behind either.
  if (source.temporary) ::unlink(source.path.c_str());
  if (!bytes) {
    if (bytes.error().fault == platform::ChosenFileFault::TooLarge)
      return std::unexpected(fmt::format("图片文件过大（超过 20 MB）：{}", path));
    return std::unexpected(fmt::format("读取图片失败 {}: {}", path, bytes.error().cause(kMaxImageFileBytes)));
  }
  // A re-encoded copy is our own JPEG; the caller's file goes to the model only as a picture.
  if (!source.temporary) {
    auto picture = image::check_picture(crypto::as_bytes(*bytes));
    if (!picture) return std::unexpected(files::not_a_picture_text(path, picture.error()));
  }
  // The default suits a re-encoded copy, which is JPEG whatever extension the caller's path had.
  std::string mime = "image/jpeg";
  if (!source.temporary) {
    std::string ext = lower_extension(path);
    if (ext == "png") mime = "image/png";
    else if (ext == "webp") mime = "image/webp";
    else if (ext == "gif") mime = "image/gif";
  }
  // Base64 turns 3 bytes into 4 characters, so a file at the 20971520-byte limit becomes 27962028
  // characters plus the prefix.
  return fmt::format("data:{};base64,{}", mime, crypto::base64_encode(crypto::as_bytes(*bytes)));
}

nlohmann::json image_url_part(std::string url) {
  // The doubled inner braces make "image_url" an object with one member; single braces would give
  // an array.
  return {{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}};
}

nlohmann::json jpeg_data_url(const std::vector<std::string>& images) {
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& item : images) parts.push_back(image_url_part(item.starts_with("data:") ? item : "data:image/jpeg;base64," + item));
  return parts;
}

}  // namespace corvalen
