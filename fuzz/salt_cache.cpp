// "salt_cache.json" as found in the data folder, read back for the account the seeds were written
// for, under the process custody of the fuzz process. The file lives in a memory-backed folder and
// is kept open: each input rewrites it in place, so that the reader opens, reads and (for an
// expired cache) removes a real file without the disk work of making one per input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "commands/cloud_salt/salt_disk_cache.hpp"
#include "fuzz_support.hpp"

namespace {

class CacheFile {
 public:
  CacheFile() {
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm") : corvalen::fuzz::scratch_folder();
    folder_ = base / ("corvalen-fuzz-salt-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    path_ = folder_ / corvalen::kSaltCacheFile;
    reopen();
  }
  ~CacheFile() {
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  const std::filesystem::path& folder() const { return folder_; }

  // The file holds exactly `bytes`.
  void rewrite(const std::uint8_t* bytes, std::size_t size) {
    struct stat st{};
    // The reader removes an expired cache; the next input needs the file back.
    if (::fstat(fd_, &st) != 0 || st.st_nlink == 0) reopen();
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) std::abort();
  }

 private:
  void reopen() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) std::abort();
  }

  std::filesystem::path folder_;
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvalen::fuzz::use_process_custody();
  static CacheFile file;
  file.rewrite(data, size);
  (void)corvalen::read_salt_disk_cache(file.folder(), corvalen::fuzz::kAccountId);
  return 0;
}
