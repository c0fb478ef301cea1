#include "fuzz_support.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <sqlite3.h>

#include "db/migrations.hpp"
#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "domain/ai_throttle.hpp"
#include "domain/http.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "domain/salt.hpp"
#include "keys/master_key.hpp"
#include "platform/credential_store.hpp"
#include "platform/paths.hpp"
#include "runtime/worker_pool.hpp"
#include "sync/polling_state.hpp"

namespace {

std::atomic<bool> one_round_pbkdf2{false};

}  // namespace

// Every caller of the library's KDFs in this process comes here (stretch_keys_one_round); until a
// target asks for one round, each derivation goes on to the library unchanged.
extern "C" int EVP_KDF_derive(EVP_KDF_CTX* ctx, unsigned char* key, size_t keylen, const OSSL_PARAM params[]) {
  using Derive = int (*)(EVP_KDF_CTX*, unsigned char*, size_t, const OSSL_PARAM[]);
  static const auto real = reinterpret_cast<Derive>(dlsym(RTLD_NEXT, "EVP_KDF_derive"));
  if (real == nullptr) std::abort();
  if (one_round_pbkdf2.load(std::memory_order_relaxed) && EVP_KDF_is_a(EVP_KDF_CTX_kdf(ctx), "PBKDF2")) {
    unsigned int one = 1;
    OSSL_PARAM rounds[] = {OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &one), OSSL_PARAM_construct_end()};
    if (params != nullptr && EVP_KDF_CTX_set_params(ctx, params) != 1) return 0;
    if (EVP_KDF_CTX_set_params(ctx, rounds) != 1) return 0;
    return real(ctx, key, keylen, nullptr);
  }
  return real(ctx, key, keylen, params);
}

namespace corvalen::fuzz {

void stretch_keys_one_round() { one_round_pbkdf2.store(true); }

const crypto::Key32& fixed_key() {
  static const crypto::Key32 key = [] {
    std::uint8_t b[32];
    for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
    return crypto::Key32(crypto::ByteView(b, 32));
  }();
  return key;
}

// The memory-backed folder when there is one, else the temporary folder.
std::filesystem::path memory_folder() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                       : std::filesystem::temp_directory_path();
}

// A new folder in the memory-backed folder, named from `prefix` and a suffix of mkdtemp's: a
// folder that an earlier process left behind (one that crashed or was killed keeps its scratch)
// is never taken for this one's, whatever process id it had.
std::filesystem::path new_memory_folder(std::string_view prefix) {
  std::string path = (memory_folder() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(path.data()) == nullptr) std::abort();
  return path;
}

const std::filesystem::path& scratch_folder() {
  // Never destroyed: a static path would be destroyed before the handler below runs (destructors
  // and exit handlers run in the reverse order of their registration, and the path's comes after
  // the handler's), which then removed an empty path and left the folder behind.
  static const std::filesystem::path* folder = [] {
    auto* p = new std::filesystem::path(new_memory_folder("corvalen-fuzz"));
    // Gone with the process when it ends normally (a crash leaves it for its reproducer's reader).
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*folder, ec);
    });
    return p;
  }();
  return *folder;
}

crypto::KeyCustody& custody() {
  static auto* store = new platform::FileCredentialStore(scratch_folder() / "custody" / "credentials.json");
  static auto* c = [] {
    auto* k = new crypto::KeyCustody(crypto::KeyCustodyDeps{
        .store = []() -> platform::CredentialStore& { return *store; },
        .device_id = []() -> std::expected<std::string, std::string> { return std::string(kDeviceId); },
        .fs = nullptr,
        .now_seconds = {},
        .fallback_dir = []() -> std::optional<std::filesystem::path> { return scratch_folder() / "custody"; },
    });
    std::filesystem::create_directories(scratch_folder() / "custody");
    if (!k->save_master_key_to_keychain(fixed_key())) std::abort();
    return k;
  }();
  return *c;
}

MemoryFile::MemoryFile(std::string_view name, std::string_view file_name) {
  folder_ = new_memory_folder("corvalen-fuzz-" + std::string(name));
  path_ = folder_ / file_name;
  std::filesystem::create_directories(path_.parent_path());
  reopen();
}

MemoryFile::~MemoryFile() {
  ::close(fd_);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

void MemoryFile::rewrite(const std::uint8_t* bytes, std::size_t size) {
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || st.st_nlink == 0) reopen();
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) std::abort();
}

void MemoryFile::reopen() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) std::abort();
}

db::Connection& account_database(const char* prepare) {
  static auto* conn = [prepare] {
    auto c = db::Connection::open_memory();
    if (!c || !db::run_migrations(*c)) std::abort();
    if (prepare && !c->exec(prepare)) std::abort();
    return new db::Connection(std::move(*c));
  }();
  return *conn;
}

void restore_database(db::Connection& into, db::Connection& from) {
  sqlite3_backup* job = sqlite3_backup_init(into.handle(), "main", from.handle(), "main");
  if (!job) std::abort();
  const int rc = sqlite3_backup_step(job, -1);
  sqlite3_backup_finish(job);
  if (rc != SQLITE_DONE) std::abort();
}

DatabaseImage::DatabaseImage(db::Connection& from) {
  auto conn = db::Connection::open_memory();
  if (!conn) std::abort();
  template_ = std::make_unique<db::Connection>(std::move(*conn));
  restore_database(*template_, from);
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(template_->handle(), "main", &size, 0);
  if (!bytes) std::abort();
  pages_.assign(bytes, bytes + size);
  sqlite3_free(bytes);
}

DatabaseImage::~DatabaseImage() = default;

namespace {

// SQLite's memdb VFS with the main database files' writes noted: each file remembers the byte ranges
// written to it, and the shortest length it was cut to, since the harness last put its image back,
// so that the image is written back over those alone instead of over the whole file (memdb zeroes
// what a write past the end leaves between, which lies past that length). Every other call goes to
// memdb unchanged.
constexpr const char* kTrackedMemdb = "corvalen-fuzz-memdb";

struct TrackedFile {
  sqlite3_file base;  // pMethods: tracked_methods()
  std::vector<std::pair<sqlite3_int64, int>>* written;  // offset and length of each write
  sqlite3_int64 shortest;  // the shortest length the file was cut to (none: the largest value)
  sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_vfs* memdb_vfs() {
  static sqlite3_vfs* vfs = [] {
    auto* found = sqlite3_vfs_find("memdb");
    if (!found) std::abort();
    return found;
  }();
  return vfs;
}

TrackedFile* tracked(sqlite3_file* f) { return reinterpret_cast<TrackedFile*>(f); }

const sqlite3_io_methods* tracked_methods();

int tracked_close(sqlite3_file* f) {
  int rc = tracked(f)->inner()->pMethods->xClose(tracked(f)->inner());
  delete tracked(f)->written;
  return rc;
}
int tracked_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  return tracked(f)->inner()->pMethods->xRead(tracked(f)->inner(), buf, amount, offset);
}
int tracked_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  tracked(f)->written->emplace_back(offset, amount);
  return tracked(f)->inner()->pMethods->xWrite(tracked(f)->inner(), buf, amount, offset);
}
int tracked_truncate(sqlite3_file* f, sqlite3_int64 size) {
  tracked(f)->shortest = std::min(tracked(f)->shortest, size);
  return tracked(f)->inner()->pMethods->xTruncate(tracked(f)->inner(), size);
}
int tracked_sync(sqlite3_file* f, int flags) {
  return tracked(f)->inner()->pMethods->xSync(tracked(f)->inner(), flags);
}
int tracked_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return tracked(f)->inner()->pMethods->xFileSize(tracked(f)->inner(), size);
}
int tracked_lock(sqlite3_file* f, int level) {
  return tracked(f)->inner()->pMethods->xLock(tracked(f)->inner(), level);
}
int tracked_unlock(sqlite3_file* f, int level) {
  return tracked(f)->inner()->pMethods->xUnlock(tracked(f)->inner(), level);
}
int tracked_reserved(sqlite3_file* f, int* out) {
  return tracked(f)->inner()->pMethods->xCheckReservedLock(tracked(f)->inner(), out);
}
int tracked_control(sqlite3_file* f, int op, void* arg) {
  return tracked(f)->inner()->pMethods->xFileControl(tracked(f)->inner(), op, arg);
}
int tracked_sector_size(sqlite3_file* f) { return tracked(f)->inner()->pMethods->xSectorSize(tracked(f)->inner()); }
int tracked_characteristics(sqlite3_file* f) {
  return tracked(f)->inner()->pMethods->xDeviceCharacteristics(tracked(f)->inner());
}
int tracked_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return tracked(f)->inner()->pMethods->xFetch(tracked(f)->inner(), offset, amount, out);
}
int tracked_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return tracked(f)->inner()->pMethods->xUnfetch(tracked(f)->inner(), offset, page);
}

const sqlite3_io_methods* tracked_methods() {
  // Version 3 without shared memory, as memdb's own (a memdb file has no WAL).
  static const sqlite3_io_methods methods = {
      .iVersion = 3,
      .xClose = tracked_close,
      .xRead = tracked_read,
      .xWrite = tracked_write,
      .xTruncate = tracked_truncate,
      .xSync = tracked_sync,
      .xFileSize = tracked_file_size,
      .xLock = tracked_lock,
      .xUnlock = tracked_unlock,
      .xCheckReservedLock = tracked_reserved,
      .xFileControl = tracked_control,
      .xSectorSize = tracked_sector_size,
      .xDeviceCharacteristics = tracked_characteristics,
      .xShmMap = nullptr,
      .xShmLock = nullptr,
      .xShmBarrier = nullptr,
      .xShmUnmap = nullptr,
      .xFetch = tracked_fetch,
      .xUnfetch = tracked_unfetch,
  };
  return &methods;
}

int tracked_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = tracked(f);
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0) return memdb_vfs()->xOpen(memdb_vfs(), name, f, flags, out_flags);
  file->base.pMethods = nullptr;
  const int rc = memdb_vfs()->xOpen(memdb_vfs(), name, file->inner(), flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  file->written = new std::vector<std::pair<sqlite3_int64, int>>();
  file->shortest = 0;  // whatever it holds differs from the image until the first restore
  file->base.pMethods = tracked_methods();
  return SQLITE_OK;
}

void register_tracked_memdb() {
  static const bool registered = [] {
    static sqlite3_vfs vfs = *memdb_vfs();
    vfs.pNext = nullptr;
    vfs.zName = kTrackedMemdb;
    vfs.szOsFile = static_cast<int>(sizeof(TrackedFile)) + memdb_vfs()->szOsFile;
    vfs.xOpen = tracked_open;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  if (!registered) std::abort();
}

// Whether a statement of `db` is part way through (the connection's cached statements are reset).
bool statement_running(sqlite3* db) {
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
    if (sqlite3_stmt_busy(st)) return true;
  return false;
}

// Whether `db`'s main database lives in SQLite's memdb VFS, whose file is a block of memory.
bool in_memdb(sqlite3* db) {
  char* name = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFSNAME, &name) != SQLITE_OK || !name) return false;
  const bool memdb = std::string_view(name).starts_with("memdb");  // "memdb(address,size)"
  sqlite3_free(name);
  return memdb;
}

}  // namespace

void DatabaseImage::restore_into(db::Connection& into) const {
  sqlite3* db = into.handle();
  sqlite3_file* file = nullptr;
  sqlite3_int64 size = 0;
  if (!in_memdb(db) || !sqlite3_get_autocommit(db) || statement_running(db) ||
      sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      file->pMethods->xFileSize(file, &size) != SQLITE_OK || size == 0) {
    restore_database(into, *template_);
    return;
  }
  // The pages written over the file in place. The connection holds no lock between transactions,
  // and the next one reads the header's change counter again: it differs from the one the
  // connection last saw (every write transaction of the input raised it past the image's), so the
  // cached pages are dropped, while the schema cookie, the same as the image's unless the input
  // changed the schema, leaves the parsed schema and the prepared statements as they are.
  const auto length = static_cast<sqlite3_int64>(pages_.size());
  auto put_back = [&](sqlite3_file* to, sqlite3_int64 from, sqlite3_int64 end) {
    end = std::min(end, length);
    if (from < end && to->pMethods->xWrite(to, pages_.data() + from, static_cast<int>(end - from), from) != SQLITE_OK)
      std::abort();
  };
  if (file->pMethods != tracked_methods()) {
    put_back(file, 0, length);
  } else {
    // Of a file of the tracked memdb, only what was written since the last restore differs from
    // the image (and a tail that the input cut off, when it made the file shorter).
    auto* noted = tracked(file);
    sqlite3_file* inner = noted->inner();
    for (const auto& [offset, amount] : *noted->written) put_back(inner, offset, offset + amount);
    put_back(inner, std::min(size, noted->shortest), length);
    noted->written->clear();
    noted->shortest = std::numeric_limits<sqlite3_int64>::max();
    file = inner;
  }
  if (size != length && file->pMethods->xTruncate(file, length) != SQLITE_OK) std::abort();
}

std::shared_ptr<db::DbPool> image_pool(std::string_view name) {
  db::PoolOptions options;
  options.max_connections = 1;
  options.max_writers = 1;
  options.idle_timeout = std::chrono::hours(24 * 365);
  options.max_lifetime = std::chrono::hours(24 * 365);
  register_tracked_memdb();
  auto pool = db::DbPool::open(fmt::format("file:/corvalen-fuzz-{}-{}?vfs={}", name, ::getpid(), kTrackedMemdb),
                               options);
  if (!pool) std::abort();
  return *pool;
}

void answer_relay_in_memory(RelayAnswer answer) {
  answer_relay_in_process([answer = std::move(answer)](std::string_view method, std::string_view path,
                                                       std::string_view body)
                              -> std::expected<http::Response, http::TransportError> {
    auto [status, reply] = answer(method, path, body);
    http::Response response;
    response.status = status;
    response.body = std::move(reply);
    return response;
  });
}

db::Connection copy_of_database(const std::shared_ptr<db::DbPool>& pool) {
  auto copy = db::Connection::open_memory();
  auto conn = pool->acquire();
  if (!copy || !conn) std::abort();
  restore_database(*copy, **conn);
  return std::move(*copy);
}

struct LoopbackCloud::Server {
  httplib::Server http;
  std::thread thread;
};

LoopbackCloud::LoopbackCloud(Handler answer) : server_(std::make_unique<Server>()) {
  server_->http.set_pre_routing_handler([answer = std::move(answer)](const httplib::Request& req,
                                                                      httplib::Response& res) {
    Answer a = answer(req.method, req.path, req.body);
    res.status = a.status;
    res.set_content(a.body, "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Without it the answer's body waits behind its head for the client's delayed acknowledgement.
  server_->http.set_tcp_nodelay(true);
  const int port = server_->http.bind_to_any_port("127.0.0.1");
  if (port <= 0) std::abort();
  server_->thread = std::thread([this] { server_->http.listen_after_bind(); });
  while (!server_->http.is_running()) std::this_thread::yield();  // this httplib has no wait_until_ready
  base_url_ = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("CLOUD_PROXY_URL", base_url_.c_str(), 1);
}

LoopbackCloud::~LoopbackCloud() {
  server_->http.stop();
  server_->thread.join();
}

void use_process_custody() {
  static const bool done = [] {
    const auto home = scratch_folder() / "home";
    std::filesystem::create_directories(home / "config" / "com.vantlor.engine");
    std::filesystem::create_directories(home / "data" / platform::kAppIdentifier);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("CORVALEN_CREDENTIAL_STORE", "file", 1);
    std::ofstream(home / "config" / "com.vantlor.engine" / "device_id") << kDeviceId;
    crypto::key_custody().set_device_id_source(
        []() -> std::expected<std::string, std::string> { return std::string(kDeviceId); });
    if (!crypto::save_master_key_to_keychain(fixed_key())) std::abort();
    return true;
  }();
  (void)done;
}

LoggedInApp& logged_in_app(std::int64_t account_id) {
  static LoggedInApp* logged_in = [account_id] {
    use_process_custody();
    set_verified_identity({account_id, "admin"});
    auto* x = new LoggedInApp;
    x->app.shared_pool = std::make_shared<SharedPool>();
    x->app.throttle = std::make_shared<AiThrottle>();
    x->app.polling_state = std::make_shared<PollingState>();
    auto data = platform::app_data_dir();
    if (!data) std::abort();
    x->data = *data;
    open_account_id().store(account_id);
    bind_salt_account(account_id);
    crypto::set_crypto_data_dir(*data);
    x->database = user_db_path(*data, account_id);
    std::filesystem::create_directories(x->database.parent_path());
    return x;
  }();
  return *logged_in;
}

CredentialSnapshot::CredentialSnapshot() {
  auto file = platform::default_credential_file();
  if (!file) std::abort();
  file_ = *file;
  std::ifstream in(file_, std::ios::binary);
  bytes_.assign(std::istreambuf_iterator<char>(in), {});
  writes_ = platform::credential_writes();
}

void CredentialSnapshot::put_back_if_written() {
  const auto writes = platform::credential_writes();
  if (writes == writes_) return;
  auto next = file_;
  next += ".fuzz";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
    if (!out) std::abort();
  }
  std::filesystem::rename(next, file_);
  writes_ = writes;
}

Reply run_command(AppHandle& app, std::string name, nlohmann::json args, RepeatedArguments repeated) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  Invocation inv{std::move(name), std::move(args), false, [promise](Reply r) { promise->set_value(std::move(r)); },
                 std::move(repeated)};
  if (!invoke_handler(app, std::move(inv))) return {false, "not found"};
  return future.get();
}

void wait_for_command_workers() {
  // One barrier for the process, so that waiting allocates nothing that a worker would free later.
  struct Barrier {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    std::size_t finished = 0;
  };
  static Barrier barrier;
  auto& pool = runtime::global_pool();
  const std::size_t workers = pool.size();
  {
    std::lock_guard lock(barrier.mutex);
    barrier.arrived = 0;
    barrier.finished = 0;
  }
  for (std::size_t i = 0; i < workers; ++i) {
    const bool posted = pool.post([workers] {
      std::unique_lock lock(barrier.mutex);
      if (++barrier.arrived == workers) barrier.changed.notify_all();
      barrier.changed.wait(lock, [workers] { return barrier.arrived == workers; });
      if (++barrier.finished == workers) barrier.changed.notify_all();
    });
    if (!posted) std::abort();
  }
  std::unique_lock lock(barrier.mutex);
  barrier.changed.wait(lock, [workers] { return barrier.finished == workers; });
}

bool handler_threw(const Reply& reply) {
  static const std::string internal(AppError::internal("").code());
  return !reply.ok && reply.value.is_object() && reply.value.value("error", "") == internal;
}

}  // namespace corvalen::fuzz
