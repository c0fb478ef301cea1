// What the fuzz targets and the seed writer share: input views, a scratch folder of the process,
// and fixed secrets (a key, a password, an account, a device id), so that the seeds written by
// fuzz_make_seeds open in the targets and the fuzzer gets past the authentication of sealed data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/app_handle.hpp"
#include "commands/dispatcher.hpp"
#include "utils/crypto.hpp"

namespace corvalen::crypto {
class KeyCustody;
}
namespace corvalen::db {
class Connection;
class DbPool;
}

namespace corvalen::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
inline std::span<const std::uint8_t> as_bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// An input read as lines: its first line (without the line feed) and everything after that line
// feed. None when the input holds no line feed, which a target reading a first line skips.
struct FirstLine {
  std::string_view line;
  std::string_view rest;
};
inline std::optional<FirstLine> split_first_line(std::string_view text) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  return FirstLine{text.substr(0, end), text.substr(end + 1)};
}

// Whether a text holds no control character (C0, DEL): what a value written as one line of a file
// or a header must be.
inline bool is_one_line(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

inline constexpr std::string_view kBackupPassword = "fuzz-backup-password";
inline constexpr std::int64_t kAccountId = 7;
inline constexpr std::string_view kDeviceId = "3f0c2a1e-8d4b-4c6a-9e2f-5b7d1a0c9e8f";

// 32 bytes 0x01..0x20: the file key, blob key, master key and cloud salt of the seeds.
const crypto::Key32& fixed_key();

// The key salt of the backup seeds (the first 16 bytes of fixed_key()), so that a target derives
// their keys once at start-up.
inline crypto::ByteView fixed_backup_salt() { return fixed_key().view().first(16); }

// From now on every PBKDF2 derivation of the process runs one round, whatever its caller asks
// (every other KDF as it is). The product's stretching (600,000 rounds for the backup key, the
// field keys and the device key) costs seconds under the sanitizers, and the field keys are
// derived afresh for every account id an input names: with one round each costs one HMAC. The
// derivations still run through the same code and agree with one another within the process, so
// what a target seals it opens again; data sealed under fully stretched keys does not open.
void stretch_keys_one_round();

// A folder of this process's own in a memory-backed folder (/dev/shm when there is one, else the
// temporary folder; "corvalen-fuzz-" and a unique suffix), made on first use and removed when the
// process exits normally.
const std::filesystem::path& scratch_folder();

// A custody of its own: a file credential store holding fixed_key() as the master key, the fixed
// device id, and a data folder under the scratch folder.
crypto::KeyCustody& custody();

// A file in a memory-backed folder of the process's own ("corvalen-fuzz-{name}-" and a unique
// suffix under /dev/shm when there is one, else the temporary folder), kept open so that each input rewrites it
// in place: a reader opens and reads a real file without the disk work of making one per input.
// `file_name` may name a file in folders below that one. The folder goes when the file does.
class MemoryFile {
 public:
  MemoryFile(std::string_view name, std::string_view file_name);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // The file holds exactly these bytes (made again when a reader removed it).
  void rewrite(const std::uint8_t* bytes, std::size_t size);

 private:
  void reopen();

  std::filesystem::path folder_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// An in-memory account database with every migration run, made on first use; `prepare`, when
// given on that first use, adds the rows the target starts each input from. A target runs each
// input inside a transaction it rolls back.
db::Connection& account_database(const char* prepare = nullptr);

// Makes `into` hold exactly what `from` holds (SQLite's online backup, every page at once), so that
// a target whose code under test borrows connections of its own can start each input from the same
// rows: the pool's other connections must hold no transaction meanwhile.
void restore_database(db::Connection& into, db::Connection& from);

// An account database's rows as a template in memory, made once, and put back into a connection
// before each input. Into the memdb database of an image_pool its pages are copied over the file in
// place (only the ranges written since the last restore, which the pool's VFS notes), which keeps
// the connection's parsed schema and its prepared statements (SQLite reads the
// schema again only when the schema cookie changed); into another connection, or when the
// connection holds a transaction or a statement, by SQLite's online backup, every page at once,
// after which the connection reads the schema again.
class DatabaseImage {
 public:
  explicit DatabaseImage(db::Connection& from);
  ~DatabaseImage();
  void restore_into(db::Connection& into) const;

 private:
  std::unique_ptr<db::Connection> template_;
  std::vector<unsigned char> pages_;  // the template's file
};

// A pool for an account database that a harness restores from a DatabaseImage: one connection on
// a database held in memory (SQLite's memdb, named `name`, through a VFS that notes what each write
// covers), never closed for its age or idleness,
// so that no input writes a file or a journal, and no second connection reads the schema again
// after each restore.
std::shared_ptr<db::DbPool> image_pool(std::string_view name);

// Makes every relay request of the process (the pull, the key directory, the acknowledgement) be
// answered by `answer` in memory instead of over HTTP. For the life of the process; set it before
// the first relay request.
using RelayAnswer = std::function<std::pair<long, std::string>(std::string_view method, std::string_view path,
                                                               std::string_view body)>;
void answer_relay_in_memory(RelayAnswer answer);

// An in-memory database holding what the account database of `pool` holds now (restore_database).
db::Connection copy_of_database(const std::shared_ptr<db::DbPool>& pool);

// A stand-in for the cloud on a loopback port of its own, served on a thread of its own: every
// request, whatever its method and path, gets the answer of `answer`. Starting it points
// CLOUD_PROXY_URL at it; a target keeps one for the life of the process.
class LoopbackCloud {
 public:
  struct Answer {
    int status = 404;
    std::string body = R"({"code":"NOT_FOUND"})";
  };
  using Handler = std::function<Answer(std::string_view method, std::string_view path, std::string_view body)>;

  explicit LoopbackCloud(Handler answer);
  ~LoopbackCloud();
  LoopbackCloud(const LoopbackCloud&) = delete;
  LoopbackCloud& operator=(const LoopbackCloud&) = delete;

  // "http://127.0.0.1:{port}".
  const std::string& base_url() const { return base_url_; }

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  std::string base_url_;
};

// Points the process's own custody and device id at the scratch folder (home, configuration and
// data folders, file credential store) with fixed_key() as the master key and the fixed device id.
// Idempotent.
void use_process_custody();

// The application as a login of account `account_id` (administrator) leaves it, without its
// database: the process's custody (use_process_custody), the confirmed role, the open account's id,
// the salt's account and the data folder of the keys, and an application handle with its managed
// states. The caller installs a pool into `app.shared_pool`. Made once; later calls return it.
struct LoggedInApp {
  HeadlessAppHandle app;
  std::filesystem::path data;  // the application data folder
  std::filesystem::path database;  // where the account's database lives in it
};
LoggedInApp& logged_in_app(std::int64_t account_id);

// The process's credential file as it was when made, put back after an input that wrote to the
// store (platform::credential_writes moved), so that no input meets a key or a note an earlier one
// left. It goes back by a rename, as the store itself writes, so that the store reads it again.
class CredentialSnapshot {
 public:
  CredentialSnapshot();
  void put_back_if_written();

 private:
  std::filesystem::path file_;
  std::string bytes_;
  std::uint64_t writes_ = 0;
};

// Runs one command through the dispatcher and waits for its one reply.
Reply run_command(AppHandle& app, std::string name, nlohmann::json args, RepeatedArguments repeated = {});

// Returns once every job posted to the command workers before the call has ended and its closure
// is gone: each worker takes one job of a barrier and holds it until every worker has one. A
// command's reply comes before its job has let go of what it holds; what the job frees after the
// input has ended would make libFuzzer take the input for a leak and scan the heap for it.
void wait_for_command_workers();

// Whether a reply is the dispatcher's own internal error: a handler that threw.
bool handler_threw(const Reply& reply);

}  // namespace corvalen::fuzz
