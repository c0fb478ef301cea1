// Reading a file that the user (or the page) named: every command that reads a given path opens it
// here. Only a regular file is read; a folder, FIFO, socket or device is refused before any byte is
// read, and opening never waits (a FIFO without a writer would otherwise hold the caller for good).
// A symbolic link is followed to what it names, and what was opened is checked, not the name.
// The size is checked against the caller's limit before reading, and reading stops at the limit (a
// probe of 8 bytes past it tells a longer file): a file that grows beyond the limit while being read
// is refused as too large. Safe from any thread; one
// ChosenFile is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace corvalen::platform {

// Why a named file could not be read; callers choose their message by it.
enum class ChosenFileFault {
  Missing,       // nothing at the path (ENOENT, ENOTDIR)
  Inaccessible,  // its status could not be read otherwise (permissions, a link loop, ...)
  CannotOpen,    // its status was read but opening it failed (permissions, ...)
  NotRegular,    // a folder, FIFO, socket or device
  TooLarge,      // over the limit by its size, or found to be while reading
  ReadFailed,    // a read failed
};

struct ChosenFileError {
  ChosenFileFault fault;
  std::error_code ec;      // the system's error for Missing, Inaccessible, CannotOpen and ReadFailed
  std::uint64_t size = 0;  // TooLarge: the size the file reported, or the limit + 1 when it grew past it
  std::string kind;        // NotRegular: what it is ("文件夹", "管道", "设备", "套接字")

  // A short cause for messages: the system's text, "不是普通文件（管道）", or "文件过大（… 字节，最大 … 字节）".
  std::string cause(std::uint64_t limit) const;
};

class ChosenFile {
 public:
  // Opens `path` for reading with at most `limit` (below 2^63) bytes; the faults above.
  static std::expected<ChosenFile, ChosenFileError> open(const std::filesystem::path& path, std::uint64_t limit);

  ChosenFile(ChosenFile&& other) noexcept;
  ChosenFile& operator=(ChosenFile&& other) noexcept;
  ChosenFile(const ChosenFile&) = delete;
  ChosenFile& operator=(const ChosenFile&) = delete;
  ~ChosenFile();

  // The real path of the opened file, as the system names its descriptor now: what a caller checks
  // once the file is open, since the name may have been pointed elsewhere in between.
  std::expected<std::filesystem::path, std::error_code> opened_path() const;

  // The size the opened file reported (at most the limit).
  std::uint64_t size() const { return size_; }
  std::uint64_t limit() const { return limit_; }

  // The next bytes into `buffer`, 0 at the end; TooLarge once the file proves longer than the limit.
  std::expected<std::size_t, ChosenFileError> read(std::span<std::uint8_t> buffer);
  // Everything from the current position to the end, in a buffer sized once from size().
  std::expected<std::vector<std::uint8_t>, ChosenFileError> read_rest();
  // The same as a string of bytes (for request bodies and text files).
  std::expected<std::string, ChosenFileError> read_rest_text();
  // Back to the first byte, for a second pass (hashing, then copying).
  std::expected<void, ChosenFileError> rewind();
  // Copies the rest of the file into `target` (created with mode 0600, replacing a file there) and
  // syncs it. A read fault is the error; a failure to create or write the target comes back in
  // `write_error`, with the partial target removed.
  struct CopyOutcome {
    std::uint64_t bytes = 0;
    std::error_code write_error;
  };
  std::expected<CopyOutcome, ChosenFileError> copy_to(const std::filesystem::path& target);

 private:
  template <typename Bytes>
  std::expected<Bytes, ChosenFileError> read_rest_into();
  ChosenFile(int fd, std::uint64_t size, std::uint64_t limit) : fd_(fd), size_(size), limit_(limit) {}

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = 0;
  std::uint64_t consumed_ = 0;
};

// The whole file at `path`, at most `limit` bytes; the faults above.
std::expected<std::vector<std::uint8_t>, ChosenFileError> read_chosen_file(const std::filesystem::path& path,
                                                                         std::uint64_t limit);
// The whole file as a string of bytes.
std::expected<std::string, ChosenFileError> read_chosen_text(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace corvalen::platform
