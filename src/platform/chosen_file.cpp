#include "platform/chosen_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace corvalen::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

ChosenFileError status_error(std::error_code ec) {
  bool missing = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  return {missing ? ChosenFileFault::Missing : ChosenFileFault::Inaccessible, ec, 0, {}};
}

// What a file of this mode is, in the words of the refusal; empty for a regular file.
std::string irregular_kind(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return "文件夹";
  if (S_ISFIFO(mode)) return "管道";
  if (S_ISSOCK(mode)) return "套接字";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "设备";
  return "特殊文件";
}

ChosenFileError too_large(std::uint64_t size) { return {ChosenFileFault::TooLarge, {}, size, {}}; }

// How far past the limit a read looks to tell that a file is longer than it: one 8-byte word, since
// some kernel files (those under /proc, which report a size of 0) answer only reads of whole words.
constexpr std::uint64_t kProbeBytes = 8;

}  // namespace

std::string ChosenFileError::cause(std::uint64_t limit) const {
  switch (fault) {
    case ChosenFileFault::NotRegular:
      return fmt::format("不是普通文件（{}）", kind);
    case ChosenFileFault::TooLarge:
      return fmt::format("文件过大（{} 字节，最大 {} 字节）", size, limit);
    default:
      return ec.message();
  }
}

std::expected<ChosenFile, ChosenFileError> ChosenFile::open(const std::filesystem::path& path, std::uint64_t limit) {
  // The name is looked at first so that a device is never opened at all (opening some has effects);
  // what is then opened is checked again, since the name may have been pointed elsewhere meanwhile.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return std::unexpected(status_error(last_error()));
  if (auto kind = irregular_kind(named.st_mode); !kind.empty()) {
    return std::unexpected(ChosenFileError{ChosenFileFault::NotRegular, {}, 0, std::move(kind)});
  }
  if (static_cast<std::uint64_t>(named.st_size) > limit) return std::unexpected(too_large(named.st_size));

  // O_NONBLOCK: a FIFO put in place of the file opens at once instead of waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ChosenFileError{ChosenFileFault::CannotOpen, last_error(), 0, {}});
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ChosenFileError{ChosenFileFault::CannotOpen, ec, 0, {}});
  }
  if (auto kind = irregular_kind(opened.st_mode); !kind.empty()) {
    ::close(fd);
    return std::unexpected(ChosenFileError{ChosenFileFault::NotRegular, {}, 0, std::move(kind)});
  }
  auto size = static_cast<std::uint64_t>(opened.st_size);
  if (size > limit) {
    ::close(fd);
    return std::unexpected(too_large(size));
  }
  return ChosenFile(fd, size, limit);
}

std::expected<std::filesystem::path, std::error_code> ChosenFile::opened_path() const {
  std::error_code ec;
  auto path = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd_), ec);
  if (ec) return std::unexpected(ec);
  return path;
}

ChosenFile::ChosenFile(ChosenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), limit_(other.limit_), consumed_(other.consumed_) {}

ChosenFile& ChosenFile::operator=(ChosenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    limit_ = other.limit_;
    consumed_ = other.consumed_;
  }
  return *this;
}

ChosenFile::~ChosenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, ChosenFileError> ChosenFile::read(std::span<std::uint8_t> buffer) {
  // Never more than the probe past the limit is asked for: enough to tell that the file is longer.
  const std::uint64_t room = limit_ + kProbeBytes - consumed_;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), room));
  if (want == 0) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ChosenFileError{ChosenFileFault::ReadFailed, last_error(), 0, {}});
    consumed_ += static_cast<std::uint64_t>(n);
    if (consumed_ > limit_) return std::unexpected(too_large(limit_ + 1));
    return static_cast<std::size_t>(n);
  }
}

template <typename Bytes>
std::expected<Bytes, ChosenFileError> ChosenFile::read_rest_into() {
  Bytes out;
  // Sized from the reported length plus the probe, so that the usual end of a file that did not
  // change never grows the buffer; one that delivers more grows it up to the limit and no further.
  out.resize(static_cast<std::size_t>(size_ - std::min(consumed_, size_) + kProbeBytes));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(out.size() * 2, limit_ + kProbeBytes)));
    auto n = read(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + got, out.size() - got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

std::expected<std::vector<std::uint8_t>, ChosenFileError> ChosenFile::read_rest() {
  return read_rest_into<std::vector<std::uint8_t>>();
}

std::expected<std::string, ChosenFileError> ChosenFile::read_rest_text() { return read_rest_into<std::string>(); }

std::expected<void, ChosenFileError> ChosenFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) {
    return std::unexpected(ChosenFileError{ChosenFileFault::ReadFailed, last_error(), 0, {}});
  }
  consumed_ = 0;
  return {};
}

std::expected<ChosenFile::CopyOutcome, ChosenFileError> ChosenFile::copy_to(const std::filesystem::path& target) {
  CopyOutcome outcome;
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    outcome.write_error = last_error();
    return outcome;
  }
  auto give_up = [&](std::error_code ec) {
    ::close(out);
    ::unlink(target.c_str());
    outcome.write_error = ec;
  };
  std::array<std::uint8_t, 1 << 16> block{};
  for (;;) {
    auto n = read(block);
    if (!n) {
      give_up({});
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    std::size_t done = 0;
    while (done < *n) {
      ssize_t w = ::write(out, block.data() + done, *n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        give_up(w < 0 ? last_error() : std::make_error_code(std::errc::io_error));
        return outcome;
      }
      done += static_cast<std::size_t>(w);
    }
    outcome.bytes += *n;
  }
  if (::fsync(out) != 0) {
    give_up(last_error());
    return outcome;
  }
  if (::close(out) != 0) {
    outcome.write_error = last_error();
    ::unlink(target.c_str());
  }
  return outcome;
}

std::expected<std::vector<std::uint8_t>, ChosenFileError> read_chosen_file(const std::filesystem::path& path,
                                                                         std::uint64_t limit) {
  auto file = ChosenFile::open(path, limit);
  if (!file) return std::unexpected(file.error());
  return file->read_rest();
}

}  // namespace corvalen::platform

namespace corvalen::platform {

std::expected<std::string, ChosenFileError> read_chosen_text(const std::filesystem::path& path, std::uint64_t limit) {
  auto file = ChosenFile::open(path, limit);
  if (!file) return std::unexpected(file.error());
  return file->read_rest_text();
}

}  // namespace corvalen::platform
