/*
 * Keeps secrets under a service and an account name, either in a JSON file or in the desktop's
 * Secret Service, and picks one of the two for the process. CredentialEntry passes each call on to
 * its store. The file backend guards itself twice: mutex_ serialises the threads using one store,
 * and FileLock serialises processes; a change loads, edits and replaces the file under one
 * exclusive lock. Reads keep the parsed file in held_ and use it again while stat shows the same
 * unchanged file. Loaded secrets are wiped when their holder goes.
 */
#include "platform/credential_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/credential_file.hpp"
#include "platform/paths.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"
#include "utils/json_text.hpp"

namespace corvalen::platform {
namespace {

constexpr const char* kTarget = "corvalen::platform::credential_store";

// Takes the number as an argument because callers often have to save errno before cleaning up; 13
// reads "Permission denied (os error 13)" in the C locale.
std::string errno_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// ---- file backend helpers ----------------------------------------------------------------------

// An fd that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Serialises processes: a shared lock for reads, an exclusive one for read-modify-write. The
// lock sits on a file of its own because the data file is replaced by rename.
class FileLock {
 public:
  // Waits until the lock is granted; a signal merely restarts the wait. For "credentials.json" the
  // lock file is "credentials.json.lock", and it stays in place after release: were it deleted,
  // one process could hold a lock on the old inode while another locked a new file of the same
  // name.
  static std::expected<FileLock, std::string> take(const std::filesystem::path& data_file, bool exclusive) {
    auto path = data_file;
    path += ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("无法打开凭据锁文件: {}", errno_text(errno)));
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        int e = errno;
        ::close(fd);
        return std::unexpected(fmt::format("无法锁定凭据文件: {}", errno_text(e)));
      }
    }
    return FileLock(fd);
  }
  // The source is left with -1, so destroying it does not drop the lock that has moved on.
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Overwrites every secret of a loaded file, so that none outlives its holder in freed memory.
void wipe_secrets(nlohmann::json& content) {
  // Content that was moved away is null, not an object, so a holder whose JSON went elsewhere has
  // nothing to wipe here.
  if (!content.is_object()) return;
  for (auto& [svc, accounts] : content.items()) {
    if (!accounts.is_object()) continue;
    for (auto& [acc, secret] : accounts.items()) {
      // get_ref reaches the string stored inside the JSON; a get<std::string>() would wipe a copy
      // and leave the secret where it was.
      if (secret.is_string()) crypto::wipe(secret.get_ref<std::string&>());
    }
  }
}

// The file as read: its content, and the open file with what fstat said of it (none when the file
// does not exist).
struct FileRead {
  nlohmann::json content;
  Fd fd;
  struct stat seen {};
};

// The whole file as JSON: an empty object when the file does not exist, an error when it cannot
// be read or is not the expected shape.
std::expected<FileRead, std::string> load(const std::filesystem::path& file) {
  FileRead out;
  out.fd = Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (out.fd.get() < 0) {
    // A missing file leaves fd at -1 beside the empty object. FileCredentialStore::read tells by
    // that -1 that there is no file to hold on to.
    if (errno == ENOENT) {
      out.content = nlohmann::json::object();
      return out;
    }
    return std::unexpected(fmt::format("无法读取凭据文件: {}", errno_text(errno)));
  }
  // Asked of the descriptor and not of the path, so `seen` describes the very inode whose bytes
  // are read below, even if the name is replaced in between. It is taken before the first read, so
  // a later modification shows up as a difference in HeldFile::current.
  if (::fstat(out.fd.get(), &out.seen) != 0) return std::unexpected(fmt::format("无法访问凭据文件: {}", errno_text(errno)));
  if (!S_ISREG(out.seen.st_mode)) return std::unexpected(std::string("无法读取凭据文件"));
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(out.fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first, since the wiping calls come before the message is built.
      const int e = errno;
      crypto::wipe(text);
      crypto::wipe(buffer, sizeof buffer);
      return std::unexpected(fmt::format("无法读取凭据文件: {}", errno_text(e)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  crypto::wipe(buffer, sizeof buffer);
  auto j = parse_credential_file(text);
  crypto::wipe(text);
  if (!j) return std::unexpected(j.error());
  out.content = std::move(*j);
  return out;
}

// Writes the file whole: a 0600 temporary beside it, flushed, renamed over it, folder flushed.
std::expected<void, std::string> store(const std::filesystem::path& file, const nlohmann::json& j) {
  // The dump holds every secret in plain text, so it is wiped both when a write fails and once all
  // bytes are written.
  std::string text = j.dump();
  auto tmp = file;
  // The temporary lies in the same folder because rename replaces a file atomically only within
  // one file system. Its name is fixed, so two writers at once would share it: callers must hold
  // the exclusive lock.
  tmp += ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(fmt::format("无法创建凭据临时文件: {}", errno_text(errno)));
  ::fchmod(fd.get(), 0600);  // an older temporary may have had other bits
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    // A write may take fewer bytes than asked; `off` keeps the place. With 100 bytes to write and
    // 60 taken, the next round starts at byte 60 and asks for 40.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      crypto::wipe(text);
      return std::unexpected(fmt::format("写入凭据临时文件失败: {}", errno_text(e)));
    }
    off += static_cast<std::size_t>(n);
  }
  crypto::wipe(text);
  // The data must be on disk before the rename, or a crash could leave the final name pointing at
  // an empty or partial file.
  if (::fsync(fd.get()) != 0) return std::unexpected(fmt::format("同步凭据临时文件失败: {}", errno_text(errno)));
  // Closed by hand so that a late write error is seen before the old file is replaced; release()
  // keeps the destructor from closing the same number a second time.
  if (::close(fd.release()) != 0) return std::unexpected(fmt::format("关闭凭据临时文件失败: {}", errno_text(errno)));
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("替换凭据文件失败: {}", errno_text(e)));
  }
  Fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable. Its result is not checked: the new file is already in place
  // by now, so the store counts as done either way.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

// ---- Secret Service helpers -----------------------------------------------------------------------

const SecretSchema* schema() {
  // The generic schema with the attribute names other keyring clients use, so entries can be
  // seen and removed with ordinary keyring tools.
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct GErrorHolder {
  // Must be null when its address is passed to a libsecret call, which sets it only on failure. A
  // holder may therefore serve several calls in a row as long as the code stops at the first
  // error.
  GError* e = nullptr;
  ~GErrorHolder() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e && e->message ? e->message : "unknown Secret Service error"; }
};

// libsecret would otherwise start a bus of its own through X11 autolaunch when none is set.
bool session_bus_present() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  // Without an address in the environment, the usual per-user socket counts too: with
  // XDG_RUNTIME_DIR=/run/user/1000 that is /run/user/1000/bus.
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(r) / "bus", ec);
  }
  return false;
}

// The store's file, locked and loaded. `for_change` takes the exclusive lock and creates the
// folder; otherwise a missing folder means an empty store (reading creates nothing).
struct LoadedFile {
  std::filesystem::path path;
  std::optional<FileLock> lock;
  FileRead read;
  // Refers to this object's own `read`, so a LoadedFile has to stay where it was built; open_file
  // hands it out by unique_ptr for that reason. Assigning to `read` later keeps the reference
  // good.
  nlohmann::json& content = read.content;

  ~LoadedFile() { wipe_secrets(content); }  // secrets do not outlive the call in freed memory
};

CredentialResult<std::unique_ptr<LoadedFile>> open_file(const std::filesystem::path& file, bool for_change) {
  auto loaded = std::make_unique<LoadedFile>();
  loaded->path = file;
  if (for_change) {
    if (auto r = ensure_dir(file.parent_path()); !r) return std::unexpected(CredentialError::unavailable(r.error()));
  } else {
    std::error_code ec;
    // Returns before the lock is taken, because creating the lock file would fail in a folder that
    // is not there.
    if (!std::filesystem::exists(file.parent_path(), ec)) {
      loaded->content = nlohmann::json::object();
      return loaded;
    }
  }
  auto lock = FileLock::take(file, for_change);
  if (!lock) return std::unexpected(CredentialError::unavailable(lock.error()));
  // The lock lives as long as the returned object, so a caller that changes the content must keep
  // that object until store() has returned.
  loaded->lock.emplace(std::move(*lock));
  auto j = load(file);
  if (!j) return std::unexpected(CredentialError::unavailable(j.error()));
  loaded->read = std::move(*j);
  return loaded;
}

// Nanoseconds count as well: two changes within the same second would otherwise look alike.
bool same_times(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The secret of one entry of a loaded file.
CredentialResult<std::string> entry_in(const nlohmann::json& content, const std::string& service,
                                       const std::string& account) {
  // With {"mail":{"ann":"x"}}, "mail" and "ann" give "x"; an unknown service and an unknown
  // account both end as no_such_entry. The result is a copy, so it stays good after the file's
  // content is wiped.
  auto s = content.find(service);
  if (s == content.end()) return std::unexpected(CredentialError::no_such_entry());
  auto a = s->find(account);
  if (a == s->end()) return std::unexpected(CredentialError::no_such_entry());
  // Relies on parse_credential_file having refused any secret that is not a string; get would
  // throw on one.
  return a->get<std::string>();
}

}  // namespace

// ---- entry ----------------------------------------------------------------------------------------

CredentialResult<CredentialEntry> CredentialStore::entry(std::string_view service, std::string_view account) {
  auto bad = [](std::string_view s) {
    if (s.empty()) return true;
    // Bytes are taken as unsigned so that UTF-8 text passes: 0xE4 is 228 here, but as a signed
    // char it would be negative and fall below 0x20. "a\nb" is refused.
    for (unsigned char c : s) {
      if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
  };
  if (bad(service) || bad(account)) {
    return std::unexpected(CredentialError::invalid("服务名与账号名不能为空，也不能含控制字符"));
  }
  // The entry works through this store later on, so the store has to outlive it.
  return CredentialEntry(*this, std::string(service), std::string(account));
}

CredentialResult<std::string> CredentialEntry::get_password() const { return store_->read(service_, account_); }
namespace {
std::atomic<std::uint64_t> g_credential_writes{0};
}  // namespace

std::uint64_t credential_writes() { return g_credential_writes.load(std::memory_order_acquire); }

CredentialResult<void> CredentialEntry::set_password(std::string_view secret) const {
  auto written = store_->write(service_, account_, secret);
  // Counted after the store has finished and whether or not it succeeded, so a changed count means
  // that a write or removal was tried, not that a secret differs. Changes made by other processes
  // are not counted.
  g_credential_writes.fetch_add(1, std::memory_order_acq_rel);
  return written;
}
CredentialResult<void> CredentialEntry::delete_credential() const {
  auto removed = store_->remove(service_, account_);
  g_credential_writes.fetch_add(1, std::memory_order_acq_rel);
  return removed;
}

// ---- file backend --------------------------------------------------------------------------------

// The file a read came from, kept open so that its inode cannot be reused while it is held.
struct FileCredentialStore::HeldFile {
  std::filesystem::path path;
  FileRead read;

  ~HeldFile() { wipe_secrets(read.content); }

  // Whether `file` still names the file that was read, unchanged.
  bool current(const std::filesystem::path& file) const {
    struct stat now{};
    // The path is compared too, since locate_ is asked on each operation and may name another file
    // by then.
    if (file != path || ::stat(file.c_str(), &now) != 0) return false;
    const struct stat& seen = read.seen;
    // A replacement by rename shows as another inode; an edit in place shows in the size or the
    // times. ctime is included because a program can set mtime back to its old value, but not
    // ctime.
    return now.st_dev == seen.st_dev && now.st_ino == seen.st_ino && now.st_size == seen.st_size &&
           same_times(now.st_mtim, seen.st_mtim) && same_times(now.st_ctim, seen.st_ctim);
  }
};

FileCredentialStore::FileCredentialStore(Locator locate) : locate_(std::move(locate)) {}
FileCredentialStore::FileCredentialStore(std::filesystem::path file)
    : locate_([file] { return std::expected<std::filesystem::path, std::string>(file); }) {}
FileCredentialStore::~FileCredentialStore() = default;

CredentialResult<std::string> FileCredentialStore::read(const std::string& service, const std::string& account) {
  std::lock_guard guard(mutex_);
  auto file = locate_();
  if (!file) return std::unexpected(CredentialError::unavailable(file.error()));
  if (!held_ || !held_->current(*file)) {
    // Wipes the outdated copy and closes its descriptor before loading, so if open_file fails
    // nothing stale is left to answer the next read.
    held_.reset();
    auto f = open_file(*file, false);
    if (!f) return std::unexpected(f.error());
    if ((*f)->read.fd.get() < 0) return entry_in((*f)->content, service, account);
    held_ = std::make_unique<HeldFile>();
    held_->path = *file;
    // Moves the descriptor and the content out of the LoadedFile, whose end then releases the
    // shared lock. Later reads need just a stat, no lock and no parsing, until current() says
    // otherwise.
    held_->read = std::move((*f)->read);
  }
  return entry_in(held_->read.content, service, account);
}

CredentialResult<void> FileCredentialStore::write(const std::string& service, const std::string& account,
                                                  std::string_view secret) {
  std::lock_guard guard(mutex_);
  // The held copy is about to be outdated; dropping it first also means that it is gone if the
  // write fails halfway.
  held_.reset();
  auto file = locate_();
  if (!file) return std::unexpected(CredentialError::unavailable(file.error()));
  auto f = open_file(*file, true);
  if (!f) return std::unexpected(f.error());
  (*f)->content[service][account] = std::string(secret);
  // The edit above creates the service's object when there is none and replaces an existing
  // secret. Everything else in the file is written back as it was loaded under this same exclusive
  // lock, so no other process's change is lost.
  if (auto r = store((*f)->path, (*f)->content); !r) return std::unexpected(CredentialError::unavailable(r.error()));
  return {};
}

CredentialResult<void> FileCredentialStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard guard(mutex_);
  held_.reset();
  auto file = locate_();
  if (!file) return std::unexpected(CredentialError::unavailable(file.error()));
  // Looks under the shared lock first, so that removing an entry that does not exist neither
  // creates the folder nor rewrites the file.
  auto f = open_file(*file, false);
  if (!f) return std::unexpected(f.error());
  auto& j = (*f)->content;
  auto s = j.find(service);
  if (s == j.end() || !s->contains(account)) return std::unexpected(CredentialError::no_such_entry());
  // Changing needs the exclusive lock: take it and read again.
  f->reset();
  // The first LoadedFile had to go before this: flock treats each opening of the lock file as a
  // separate holder, so the exclusive request would wait forever for this call's own shared lock.
  f = open_file(*file, true);
  if (!f) return std::unexpected(f.error());
  auto& fresh = (*f)->content;
  s = fresh.find(service);
  // Checked again, because another process may have removed the entry between the two locks.
  if (s == fresh.end() || !s->contains(account)) return std::unexpected(CredentialError::no_such_entry());
  s->erase(account);
  // Leaves no empty service behind: taking "ann" out of {"mail":{"ann":"x"}} stores {}.
  if (s->empty()) fresh.erase(service);
  if (auto r = store((*f)->path, fresh); !r) return std::unexpected(CredentialError::unavailable(r.error()));
  return {};
}

// ---- Secret Service backend --------------------------------------------------------------------

bool SecretServiceCredentialStore::answers() {
  if (!session_bus_present()) return false;
  GErrorHolder err;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &err.e, "service", "com.vantlor.engine.probe",
                                             "username", "probe", nullptr);
  // Finding nothing is the expected outcome and still proves that the service replied; only an
  // error counts as no answer.
  if (found) secret_password_free(found);
  if (err.e) return false;
  // New items go to the default collection; a daemon without one cannot keep anything.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.e);
  if (!service) return false;
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &err.e);
  g_object_unref(service);
  if (!collection) return false;
  g_object_unref(collection);
  return true;
}

CredentialResult<std::string> SecretServiceCredentialStore::read(const std::string& service,
                                                                 const std::string& account) {
  GErrorHolder err;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &err.e, "service", service.c_str(), "username",
                                             account.c_str(), nullptr);
  // A null result has two meanings, so the error is looked at first: with an error the service
  // failed, without one the entry does not exist.
  if (err.e) return std::unexpected(CredentialError::unavailable(err.text()));
  if (!found) return std::unexpected(CredentialError::no_such_entry());
  std::string out(found);
  secret_password_free(found);  // wipes the buffer
  return out;
}

CredentialResult<void> SecretServiceCredentialStore::write(const std::string& service, const std::string& account,
                                                           std::string_view secret) {
  std::string label = fmt::format("{}.{}", account, service);
  // libsecret wants a terminated C string, which a string_view does not promise; this copy is
  // wiped as soon as the call returns.
  std::string value(secret);
  GErrorHolder err;
  // An item in the default collection with the same service and username is updated, not doubled.
  // The label is for display, "ann.mail" for account "ann" and service "mail"; lookups go by the
  // attributes.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                           &err.e, "service", service.c_str(), "username", account.c_str(), nullptr);
  crypto::wipe(value);
  if (!ok || err.e) return std::unexpected(CredentialError::unavailable(err.text()));
  return {};
}

CredentialResult<void> SecretServiceCredentialStore::remove(const std::string& service, const std::string& account) {
  GErrorHolder err;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &err.e, "service", service.c_str(), "username",
                                                account.c_str(), nullptr);
  if (err.e) return std::unexpected(CredentialError::unavailable(err.text()));
  if (!removed) return std::unexpected(CredentialError::no_such_entry());
  return {};
}

// ---- process store ---------------------------------------------------------------------------------

std::expected<std::filesystem::path, std::string> default_credential_file() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "credentials.json";
}

CredentialStore& credential_store() {
  static FileCredentialStore file_store(default_credential_file);
  static SecretServiceCredentialStore secret_store;
  // The variable is read on each call and takes precedence over the probe. Unset, empty or any
  // other value falls through to the probe below.
  const char* choice = std::getenv("CORVALEN_CREDENTIAL_STORE");
  std::string_view c = choice ? choice : "";
  if (c == "file") return file_store;
  if (c == "secret-service") return secret_store;
  // The probe runs at most once per process, on the first call that gets this far, and its answer
  // stays: a Secret Service that starts or stops later does not move the secrets to the other
  // store midway.
  static const bool use_secret = [] {
    bool yes = SecretServiceCredentialStore::answers();
    log::info(kTarget, "[Security] 凭据存储: {}", yes ? "Secret Service" : "本地文件（0600）");
    return yes;
  }();
  if (use_secret) return secret_store;
  return file_store;
}

std::expected<nlohmann::json, std::string> parse_credential_file(std::string_view text) {
  auto j = json_text::parse_or_discarded(text);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("凭据文件已损坏（不是 JSON 对象）"));
  for (const auto& [service, accounts] : j.items()) {
    // {"mail":{"ann":"x"}} passes, {"mail":[]} stops here and {"mail":{"ann":1}} stops at the
    // secret. An empty object is valid and means that nothing is stored.
    if (!accounts.is_object()) return std::unexpected(std::string("凭据文件已损坏（服务项不是对象）"));
    for (const auto& [account, secret] : accounts.items()) {
      if (!secret.is_string()) return std::unexpected(std::string("凭据文件已损坏（密文不是字符串）"));
    }
  }
  return j;
}

}  // namespace corvalen::platform
