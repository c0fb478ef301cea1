// Opening a file that lies beneath a folder, with no symbolic link followed on the way: the folder
// is opened once and every component of the rest is opened relative to the descriptor of the one
// before it, without following a link, so that a folder swapped for a link while the path is being
// opened cannot lead outside. What was checked is the descriptor that is read. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace corvalen::platform {

// Why a file beneath a folder was not opened; callers choose their answer by it.
enum class BeneathFault {
  Outside,     // the relative path is empty, absolute or climbs out with ".."
  Link,        // a component is a symbolic link
  Missing,     // a component does not exist, or one before the last is not a folder
  NotRegular,  // the last component is a folder, FIFO, socket or device
  Failed,      // the system refused otherwise (permissions, ...)
};

struct BeneathError {
  BeneathFault fault;
  std::error_code ec;  // the system's error, when there is one
};

// An open regular file: owns its descriptor.
class BeneathFile {
 public:
  BeneathFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  BeneathFile(BeneathFile&& o) noexcept;
  BeneathFile& operator=(BeneathFile&&) = delete;
  BeneathFile(const BeneathFile&) = delete;
  ~BeneathFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Gives up the descriptor to the caller, who closes it.
  int release();

 private:
  int fd_;
  std::uint64_t size_;
};

// Opens the regular file `relative` (".", empty components allowed; ".." refused) beneath
// `folder`. The folder's own path is opened as it stands, links in it followed: it is the caller's.
// Opening never waits (a FIFO is opened without blocking and then refused).
std::expected<BeneathFile, BeneathError> open_regular_beneath(const std::filesystem::path& folder,
                                                              const std::filesystem::path& relative);

}  // namespace corvalen::platform
