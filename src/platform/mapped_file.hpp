// A whole file mapped read-only into memory: its bytes are the page cache's own pages, so reading
// them copies nothing (the sealing reads a whole database file so). The mapping is private to the
// process and ends with the object. Used on the process's real file system only; one thread at a
// time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace corvalen::platform {

class MappedFile {
 public:
  // The file at `p` mapped whole (an empty file maps to no bytes); the system's error when it
  // cannot be opened, measured or mapped.
  static std::expected<MappedFile, std::error_code> open(const std::filesystem::path& p);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace corvalen::platform
