/*
 * Vets a relative path and then walks it down from a folder, ending with an open regular file or a
 * sorted reason for refusal. open_regular_beneath splits the path before it touches the disk,
 * steps through the inner folders with open_at, and checks the last descriptor with fstat.
 * Descriptor closes whatever is held on an early return; on success ownership passes to
 * BeneathFile, which closes the descriptor unless release() gave it away.
 */
#include "platform/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace corvalen::platform {
namespace {

// Closes the descriptor it holds as it ends.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes the old descriptor only when the new one is already open: the walk needs the parent
  // folder's descriptor for the openat that yields the next.
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

// Why opening `name` beneath `dir` failed with `error`: a link and a missing entry are told apart
// by the entry itself, since O_NOFOLLOW reports a link as ELOOP or, for a folder, as ENOTDIR.
BeneathError opening_failed(int dir, const std::string& name, std::error_code error) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return {BeneathFault::Link, error};
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
    return {BeneathFault::Missing, error};
  return {BeneathFault::Failed, error};
}

int open_at(int dir, const char* name, int flags) {
  for (;;) {
    // O_NOFOLLOW guards just the last component of what it is given, so `name` must be a single
    // component; in "a/b" a link at "a" would still be followed.
    int fd = ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

BeneathFile::BeneathFile(BeneathFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}

BeneathFile::~BeneathFile() {
  if (fd_ >= 0) ::close(fd_);
}

int BeneathFile::release() { return std::exchange(fd_, -1); }

std::expected<BeneathFile, BeneathError> open_regular_beneath(const std::filesystem::path& folder,
                                                              const std::filesystem::path& relative) {
  if (relative.has_root_path()) return std::unexpected(BeneathError{BeneathFault::Outside, {}});
  std::vector<std::string> names;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    // A trailing slash yields an empty last part, so "a/b/" is opened as "a/b".
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(BeneathError{BeneathFault::Outside, {}});
    names.push_back(name);
  }
  if (names.empty()) return std::unexpected(BeneathError{BeneathFault::Outside, {}});

  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) {
    auto error = last_error();
    bool missing = error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
    return std::unexpected(BeneathError{missing ? BeneathFault::Missing : BeneathFault::Failed, error});
  }
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    int next = open_at(dir.fd, names[i].c_str(), O_RDONLY | O_DIRECTORY);
    // last_error() is evaluated before opening_failed runs, whose own fstatat may overwrite errno.
    if (next < 0) return std::unexpected(opening_failed(dir.fd, names[i], last_error()));
    dir.reset(next);
  }
  Descriptor file(open_at(dir.fd, names.back().c_str(), O_RDONLY | O_NONBLOCK));
  if (file.fd < 0) return std::unexpected(opening_failed(dir.fd, names.back(), last_error()));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(BeneathError{BeneathFault::Failed, last_error()});
  if (!S_ISREG(st.st_mode)) return std::unexpected(BeneathError{BeneathFault::NotRegular, {}});
  // The exchange leaves -1 behind, so `file` does not close the descriptor that BeneathFile now
  // owns.
  return BeneathFile(std::exchange(file.fd, -1), static_cast<std::uint64_t>(st.st_size));
}

}  // namespace corvalen::platform
