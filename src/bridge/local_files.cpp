#include "bridge/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "commands/files/file_names.hpp"
#include "commands/files/oss_upload.hpp"
#include "platform/beneath.hpp"
#include "platform/paths.hpp"
#include "utils/text.hpp"

namespace corvalen::bridge {
namespace {

namespace fs = std::filesystem;

// The part of `path` beneath `folder` (both lexically normal and absolute), when `folder` is one of
// its leading folders.
std::optional<fs::path> relative_beneath(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (const fs::path& f : folder) {
    if (f.empty()) continue;  // the trailing separator of "/a/b/", which names no component
    if (p == path.end() || *p != f) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

struct Shown {
  std::string_view extension, mime;
};
// What the browser may show itself; everything else is a download.
constexpr Shown kShown[] = {
    {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},       {"gif", "image/gif"},
    {"webp", "image/webp"}, {"bmp", "image/bmp"},  {"avif", "image/avif"},     {"pdf", "application/pdf"},
    {"txt", "text/plain"},
};

}  // namespace

LocalFile::LocalFile(LocalFile&& o) noexcept
    : fd(std::exchange(o.fd, -1)), size(o.size), mime(std::move(o.mime)), headers(std::move(o.headers)) {}

LocalFile::~LocalFile() {
  if (fd >= 0) ::close(fd);
}

std::optional<std::string> LocalFile::read(std::uint64_t offset, std::size_t length) const {
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0 && length > 0) return std::nullopt;  // the file shrank under us
  out.resize(got);
  return out;
}

std::vector<std::string> served_local_folders() {
  std::vector<std::string> out;
  if (auto dir = platform::app_data_dir()) {
    out.push_back((*dir / "attachments").string());
    out.push_back((*dir / "avatars").string());
  }
  return out;
}

std::expected<LocalFile, LocalFileRefusal> serve_local_file(std::string_view path, std::string_view download_name) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return std::unexpected(LocalFileRefusal{404, "no such file"});
  const fs::path wanted = fs::path(std::string(path)).lexically_normal();
  if (!wanted.has_filename()) return std::unexpected(LocalFileRefusal{404, "no such file"});
  // The folder the address names, as the data folder is spelled or as it resolves (the page may
  // hold either), and the rest of the address beneath it; nothing of the address is resolved.
  std::optional<std::pair<fs::path, fs::path>> beneath;
  for (const auto& f : served_local_folders()) {
    std::error_code ec;
    const fs::path given(f);
    const fs::path resolved = fs::weakly_canonical(given, ec);
    for (const fs::path& folder : {given.lexically_normal(), ec ? given : resolved}) {
      if (auto rest = relative_beneath(wanted, folder)) {
        beneath.emplace(folder, std::move(*rest));
        break;
      }
    }
    if (beneath) break;
  }
  constexpr std::string_view kOutside = "outside the attachment and avatar folders";
  if (!beneath) return std::unexpected(LocalFileRefusal{403, std::string(kOutside)});
  auto opened = platform::open_regular_beneath(beneath->first, beneath->second);
  if (!opened) {
    switch (opened.error().fault) {
      case platform::BeneathFault::Outside:
      case platform::BeneathFault::Link:
        return std::unexpected(LocalFileRefusal{403, std::string(kOutside)});
      default:
        return std::unexpected(LocalFileRefusal{404, "no such file"});
    }
  }

  LocalFile file;
  file.size = opened->size();
  file.fd = opened->release();

  std::string dotted = files::dotted_extension(wanted.string());
  std::string_view extension = std::string_view(dotted).substr(dotted.empty() ? 0 : 1);
  std::string_view mime;
  for (const auto& s : kShown) {
    if (s.extension == extension) mime = s.mime;
  }
  std::string name = download_name.empty() ? wanted.filename().string() : std::string(download_name);
  file.mime = mime.empty() ? "application/octet-stream" : std::string(mime);
  file.headers.emplace_back(
      "Content-Disposition",
      fmt::format("{}; filename*=UTF-8''{}", mime.empty() ? "attachment" : "inline", percent_encode(text::lossy_utf8(name))));
  file.headers.emplace_back("X-Content-Type-Options", "nosniff");
  file.headers.emplace_back("Cache-Control", "private, max-age=3600");
  // A stored file is the user's data, never the page: it runs no script on this origin. The PDF
  // viewer does not open in a sandboxed document, and runs no page script itself.
  if (mime != "application/pdf")
    file.headers.emplace_back("Content-Security-Policy", "sandbox; default-src 'none'; img-src 'self'; style-src 'unsafe-inline'");
  return file;
}

}  // namespace corvalen::bridge
