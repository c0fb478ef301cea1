/*
 * Implements file access over POSIX calls and, on top of it, the replacement of a whole file
 * through a temporary one in the same folder. A replacement runs begin, write and commit: the data
 * is synced and then renamed over the target, while a failure or an early destruction removes the
 * temporary file and leaves the target as it was. Paths of temporary files under way sit in a
 * mutex-guarded set shared by the process. Together with the pid in each file name, that set tells
 * leftovers from files still being written.
 */
#include "platform/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "runtime/pause_clock.hpp"

namespace corvalen::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Owns the descriptor; -1 marks it as given up, so the destructor closes nothing after close().
class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // One write may take fewer bytes than asked: of 10 bytes the first call may take 6, and the next
  // then asks for the 4 from offset 6.
  std::error_code write_all(std::span<const std::uint8_t> bytes) override {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      // No progress without an error would otherwise repeat this loop forever.
      if (n == 0) return std::make_error_code(std::errc::io_error);
      off += static_cast<std::size_t>(n);
    }
    return {};
  }

  std::error_code sync() override { return ::fsync(fd_) == 0 ? std::error_code{} : last_error(); }

  std::error_code close() override {
    // Given up before the call, so that a failed close is not repeated on a number that another
    // thread may have been handed since.
    int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  // The file's bytes start at offset `lead`, and at least `spare` bytes of capacity follow them.
  // With lead 16, a file of 100 bytes and spare 32, 148 bytes are reserved, the size is set to 116
  // and reading starts at 16.
  std::expected<LargeBytes, std::error_code> read_all(const std::filesystem::path& p, std::size_t spare,
                                                      std::size_t lead) override {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    LargeBytes out;
    struct stat st{};
    // Sized once from the file's length; a file that grows meanwhile is read to its end.
    std::size_t want = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    out.reserve(lead + want + spare);
    out.resize(lead + want);
    std::size_t got = lead;
    std::uint8_t extra[1 << 14];
    for (;;) {
      // Into the sized buffer while it has room; past its end through a small one, so that the
      // usual end-of-file check does not grow (and copy) a large buffer.
      bool spare = got < out.size();
      // Inside the loop `spare` is the flag above and hides the parameter. Once the sized part is
      // full, each insert keeps out.size() equal to `got`, so later reads stay on the small
      // buffer.
      ssize_t n = spare ? ::read(fd, out.data() + got, out.size() - got) : ::read(fd, extra, sizeof extra);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        // Taken before the close, which may change errno.
        auto ec = last_error();
        ::close(fd);
        return std::unexpected(ec);
      }
      if (!spare) out.insert(out.end(), extra, extra + n);
      got += static_cast<std::size_t>(n);
    }
    // Drops the unread tail when the file turned out shorter than its reported length.
    out.resize(got);
    if (out.capacity() < got + spare) out.reserve(got + spare);
    ::close(fd);
    return out;
  }

  std::expected<std::unique_ptr<WritableFile>, std::error_code> create(const std::filesystem::path& p) override {
    // The mode applies only to a newly created file. A replaced target takes over the temporary
    // file's mode, so it ends up open to its owner alone.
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

  // Links are not followed, so a dangling link counts as existing; a path that cannot be examined
  // counts as absent.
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

  // A rename is a change to the folder, so it is the folder that must be flushed. An empty path is
  // the parent of a bare file name and means the current folder. Failures are not reported.
  void sync_dir(const std::filesystem::path& dir) override {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
  }

  // On the pause clock, which tests shorten; not stopped by a logout, whose sealing waits for it.
  void sleep(std::chrono::milliseconds d) override { runtime::pause_clock().wait(d, {}); }
};

}  // namespace

FileSystem& real_file_system() {
  static PosixFileSystem fs;
  return fs;
}

namespace {

// The temporary files of this process's replacements under way, so that clearing leftovers never
// takes one that another thread is still writing.
struct InFlight {
  std::mutex mutex;
  // Compared as text: a folder must be spelled the same when a temporary file begins and when its
  // leftovers are looked for.
  std::set<std::string> paths;
};

InFlight& in_flight() {
  static InFlight registry;
  return registry;
}

bool is_in_flight(const std::filesystem::path& p) {
  auto& r = in_flight();
  std::lock_guard lock(r.mutex);
  return r.paths.contains(p.string());
}

void set_in_flight(const std::filesystem::path& p, bool under_way) {
  auto& r = in_flight();
  std::lock_guard lock(r.mutex);
  if (under_way) r.paths.insert(p.string());
  else r.paths.erase(p.string());
}

// `name` points into the text that was parsed, which must outlive it.
struct TemporaryName {
  std::string_view name;  // the name the temporary file stands for
  pid_t pid = 0;
};

// The parts of a temporary file's name ".{name}.{pid}-{n}.tmp", when `entry` has that form.
std::optional<TemporaryName> parse_temporary_name(std::string_view entry) {
  if (entry.size() < 8 || !entry.starts_with('.') || !entry.ends_with(".tmp")) return std::nullopt;
  // For ".notes.json.4711-3.tmp" this is "notes.json.4711-3". The split is at the last dot, since
  // the name may hold dots itself, giving "notes.json" and "4711-3".
  const std::string_view inner = entry.substr(1, entry.size() - 5);
  const auto dot = inner.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view middle = inner.substr(dot + 1);
  const auto dash = middle.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == middle.size()) return std::nullopt;
  auto all_digits = [](std::string_view t) {
    // Eighteen digits always fit a long long, so std::stoll below cannot throw.
    return t.size() <= 18 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(middle.substr(0, dash)) || !all_digits(middle.substr(dash + 1))) return std::nullopt;
  long long pid = std::stoll(std::string(middle.substr(0, dash)));
  // Zero and negative values would make kill() address process groups instead of one process.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return TemporaryName{inner.substr(0, dot), static_cast<pid_t>(pid)};
}

// Signal 0 only checks that the process exists; EPERM means it does but may not be signalled.
bool process_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Whether the temporary file `path` of `pid` is left over: its process has ended, or it is this
// process's and no longer under way.
bool is_leftover(const std::filesystem::path& path, pid_t pid) {
  // A file of an earlier process that had the same pid is not in the set, so it counts as left
  // over too.
  return pid == ::getpid() ? !is_in_flight(path) : !process_running(pid);
}

}  // namespace

FileReplacement::FileReplacement(FileSystem& fs, std::filesystem::path target, std::filesystem::path temporary,
                                 std::unique_ptr<WritableFile> file)
    : fs_(&fs), target_(std::move(target)), temporary_(std::move(temporary)), file_(std::move(file)) {}

// An empty temporary_ means there is nothing to clean up, so the moved-from object's destructor
// leaves the file alone.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : fs_(other.fs_),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      file_(std::move(other.file_)),
      failed_(other.failed_) {}

std::expected<FileReplacement, std::error_code> FileReplacement::begin(FileSystem& fs,
                                                                       const std::filesystem::path& target) {
  // Registered before the file is created, so a sweep in another thread cannot see it
  // unregistered.
  std::filesystem::path tmp = begin_temporary(target.parent_path(), target.filename().string());
  auto file = fs.create(tmp);
  if (!file) {
    end_temporary(tmp);
    return std::unexpected(file.error());
  }
  return FileReplacement(fs, target, std::move(tmp), std::move(*file));
}

FileReplacement::~FileReplacement() { abandon(); }

// Does nothing after a successful commit or an earlier abandon, as both empty temporary_.
void FileReplacement::abandon() {
  if (temporary_.empty()) return;
  // Closed on every path (the handle's destructor does it too).
  if (file_) (void)file_->close();
  file_.reset();
  (void)fs_->remove(temporary_);
  end_temporary(temporary_);
  temporary_.clear();
}

// The first failure sticks: if the second of three writes fails, the third is not tried and
// commit() refuses the rename, so a file with a gap never replaces the target.
std::error_code FileReplacement::write(std::span<const std::uint8_t> bytes) {
  if (failed_) return failed_;
  if (!file_) return failed_ = std::make_error_code(std::errc::bad_file_descriptor);
  failed_ = file_->write_all(bytes);
  return failed_;
}

std::error_code FileReplacement::commit() {
  if (!file_) return std::make_error_code(std::errc::bad_file_descriptor);
  std::error_code ec = failed_;
  // Synced before the rename, so that after a crash the target's name does not stand for data that
  // never reached the disk.
  if (!ec) ec = file_->sync();
  // Only counted when all went well; a failed close still ends the handle.
  std::error_code closed = file_->close();
  file_.reset();
  if (!ec) ec = closed;
  if (!ec) ec = fs_->rename(temporary_, target_);
  if (ec) {
    abandon();
    return ec;
  }
  end_temporary(temporary_);
  temporary_.clear();
  fs_->sync_dir(target_.parent_path());
  clear_replacement_leftovers(*fs_, target_);
  return {};
}

std::error_code replace_file(FileSystem& fs, const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  auto replacement = FileReplacement::begin(fs, target);
  if (!replacement) return replacement.error();
  // Returning here destroys the replacement, which removes the temporary file.
  if (auto ec = replacement->write(bytes)) return ec;
  return replacement->commit();
}

void clear_replacement_leftovers(FileSystem& fs, const std::filesystem::path& target) {
  const std::filesystem::path dir = target.parent_path();
  auto names = fs.list(dir.empty() ? std::filesystem::path(".") : dir);
  if (!names) return;
  const std::string name = target.filename().string();
  for (const auto& entry : *names) {
    auto temporary = parse_temporary_name(entry);
    if (!temporary || temporary->name != name) continue;
    // Built from `dir` as it is, even when empty: a bare target name gives ".a.12-1.tmp", the very
    // text begin_temporary registered, while "./.a.12-1.tmp" would not match it.
    const std::filesystem::path leftover = dir / entry;
    if (is_leftover(leftover, temporary->pid)) (void)fs.remove(leftover);
  }
}

// Must be paired with end_temporary, or the path stays registered and this process never treats
// the file as left over. In process 4711 the first name for "a.json" is ".a.json.4711-1.tmp" if no
// other came before.
std::filesystem::path begin_temporary(const std::filesystem::path& dir, std::string_view name) {
  // A name of its own per writer, so that two writes of one name never share a temporary file.
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path tmp = dir / fmt::format(".{}.{}-{}.tmp", name, ::getpid(), ++counter);
  set_in_flight(tmp, true);
  return tmp;
}

void end_temporary(const std::filesystem::path& temporary) { set_in_flight(temporary, false); }

// Covers temporary files of every target name in the folder; a folder that cannot be listed gives
// an empty result.
std::vector<StaleTemporary> stale_temporaries(FileSystem& fs, const std::filesystem::path& dir) {
  std::vector<StaleTemporary> out;
  auto names = fs.list(dir);
  if (!names) return out;
  for (const auto& entry : *names) {
    auto temporary = parse_temporary_name(entry);
    if (!temporary) continue;
    std::filesystem::path leftover = dir / entry;
    if (is_leftover(leftover, temporary->pid)) out.push_back({std::move(leftover), std::string(temporary->name)});
  }
  return out;
}

std::size_t clear_stale_temporaries(FileSystem& fs, const std::filesystem::path& dir) {
  std::size_t removed = 0;
  for (const auto& leftover : stale_temporaries(fs, dir)) {
    // An empty error code converts to false, so only successful removals are counted.
    if (!fs.remove(leftover.path)) ++removed;
  }
  return removed;
}

// For ENOENT this gives "No such file or directory (os error 2)".
std::string error_text(std::error_code ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

}  // namespace corvalen::platform
