/*
 * Opens a file, measures it with fstat and maps it whole, then hands the mapping to an object that
 * unmaps it on destruction or when another is moved in. A null data pointer means there is nothing
 * to unmap, as for empty files and moved-from objects.
 */
#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvalen::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<MappedFile, std::error_code> MappedFile::open(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Read before close, which may itself overwrite errno.
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero with EINVAL, so an empty file succeeds here without a mapping.
  if (size == 0) {
    ::close(fd);
    return MappedFile(nullptr, 0);
  }
  // Populated at once: one call maps every page the page cache holds, instead of a fault per page.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  auto ec = data == MAP_FAILED ? last_error() : std::error_code{};
  ::close(fd);  // the mapping keeps the file
  if (ec) return std::unexpected(ec);
  (void)::madvise(data, size, MADV_SEQUENTIAL);
  return MappedFile(static_cast<const std::uint8_t*>(data), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // On self-assignment the munmap would leave data_ pointing at released pages.
  if (this != &other) {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace corvalen::platform
