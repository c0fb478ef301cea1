#include "platform/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace corvalen::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  std::error_code write_all(std::span<const std::uint8_t> bytes) override {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) return std::make_error_code(std::errc::io_error);
      off += static_cast<std::size_t>(n);
    }
    return {};
  }

  std::error_code sync() override { return ::fsync(fd_) == 0 ? std::error_code{} : last_error(); }

  std::error_code close() override {
    int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  std::expected<LargeBytes, std::error_code> read_all(const std::filesystem::path& p, std::size_t spare) override {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    LargeBytes out;
    struct stat st{};
    // Sized once from the file's length; a file that grows meanwhile is read to its end.
    std::size_t want = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    out.reserve(want + spare);
    out.resize(want);
    std::size_t got = 0;
    std::uint8_t extra[1 << 14];
    for (;;) {
      // Into the sized buffer while it has room; past its end through a small one, so that the
      // usual end-of-file check does not grow (and copy) a large buffer.
      bool spare = got < out.size();
      ssize_t n = spare ? ::read(fd, out.data() + got, out.size() - got) : ::read(fd, extra, sizeof extra);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        auto ec = last_error();
        ::close(fd);
        return std::unexpected(ec);
      }
      if (!spare) out.insert(out.end(), extra, extra + n);
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    if (out.capacity() < got + spare) out.reserve(got + spare);
    ::close(fd);
    return out;
  }

  std::expected<std::unique_ptr<WritableFile>, std::error_code> create(const std::filesystem::path& p) override {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(last_error());
    return std::make_unique<PosixWritableFile>(fd);
  }

  std::error_code remove(const std::filesystem::path& p) override {
    return ::unlink(p.c_str()) == 0 ? std::error_code{} : last_error();
  }

  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
  }

  bool exists(const std::filesystem::path& p) override {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
  }

  std::expected<std::vector<std::string>, std::error_code> list(const std::filesystem::path& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::unexpected(last_error());
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    return names;
  }

  void sync_dir(const std::filesystem::path& dir) override {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
  }

  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

FileSystem& real_file_system() {
  static PosixFileSystem fs;
  return fs;
}

std::error_code replace_file(FileSystem& fs, const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  // A name of its own per writer, so that two writes of one target never share a temporary file.
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path tmp = target;
  tmp.replace_filename(fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), ++counter));
  auto file = fs.create(tmp);
  if (!file) return file.error();
  std::error_code ec = (*file)->write_all(bytes);
  if (!ec) ec = (*file)->sync();
  // Closed on every path (the handle's destructor does it too), and only counted when all went well.
  std::error_code closed = (*file)->close();
  if (!ec) ec = closed;
  if (!ec) ec = fs.rename(tmp, target);
  if (ec) {
    (void)fs.remove(tmp);
    return ec;
  }
  fs.sync_dir(target.parent_path());
  return {};
}

std::string error_text(std::error_code ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

}  // namespace corvalen::platform
