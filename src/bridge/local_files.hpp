// The local files the loopback bridge serves to the page: the stored attachments, thumbnails and
// avatars under the data folder (nothing else), for the page's <img> elements and for an
// attachment opened in a new browser tab, and the path of the streamed upload of a picked file.
// Pictures, PDFs and plain text are shown in the browser; every other file is sent as a download,
// and nothing served can run script on the bridge's origin. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalen::bridge {

// "/local-file" followed by the file's absolute path (as the page's address of a local path).
inline constexpr std::string_view kLocalFilePrefix = "/local-file";
// POST with the picked file as the body and "?extension=" its extension.
inline constexpr std::string_view kUploadPath = "/upload-file";

// An open file ready to be sent; owns its descriptor.
struct LocalFile {
  int fd = -1;
  std::uint64_t size = 0;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;  // disposition, policy, caching

  LocalFile() = default;
  LocalFile(LocalFile&& o) noexcept;
  LocalFile& operator=(LocalFile&&) = delete;
  LocalFile(const LocalFile&) = delete;
  ~LocalFile();

  // Up to `length` bytes from `offset`; none on a read error.
  std::optional<std::string> read(std::uint64_t offset, std::size_t length) const;
};

struct LocalFileRefusal {
  int status;  // 403 outside the folders, 404 missing or not a regular file
  std::string message;
};

// The folders served: {data folder}/attachments and {data folder}/avatars.
std::vector<std::string> served_local_folders();

// Opens the file at the absolute `path` when it lies in one of the served folders (".." taken
// lexically) and is a regular file reached without a symbolic link: each component is opened
// beneath the folder's descriptor (platform/beneath), so a folder swapped for a link meanwhile
// cannot lead outside, and the descriptor opened is the one served. A link is refused (403) like a
// path outside. `download_name` (optional) names the download.
std::expected<LocalFile, LocalFileRefusal> serve_local_file(std::string_view path,
                                                            std::string_view download_name = "");

}  // namespace corvalen::bridge
