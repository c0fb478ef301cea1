#include "state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include "utils/crypto.hpp"
#include "utils/time.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;

// An exclusive lock on a file beside the database, held while a process sets the database up (the
// switch to WAL, the tables and the columns added since), so that processes opening a fresh folder
// together (the server and a CLI command, two CLI commands) take turns. Without it both first
// openers hold SQLite's shared lock and ask for the exclusive one that the switch to WAL needs, and
// SQLite refuses one of them at once ("database is locked", no busy wait: it breaks the deadlock);
// or both find a column missing and one adds it twice ("duplicate column name").
class OpeningLock {
 public:
  // Creates the lock file if it is missing, readable and writable by its owner only. O_CLOEXEC
  // matters because a flock lives as long as any descriptor of the same open file, so a program
  // started meanwhile would otherwise inherit the lock and prolong it.
  explicit OpeningLock(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    int r = -1;
    // flock blocks until the current holder lets go. A signal can interrupt the wait with EINTR,
    // which is retried; any other error ends the loop with r not 0. If the open failed, r keeps
    // its -1, and either way held_ is false.
    while (fd_ >= 0 && (r = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    held_ = fd_ >= 0 && r == 0;
  }
  ~OpeningLock() {
    // Closing the descriptor releases the lock, and so does the end of the process, so a crash
    // leaves no stale lock. The file itself stays in the folder and is used again by the next
    // opener.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time and could drop the lock while the other
  // object still counts on it.
  OpeningLock(const OpeningLock&) = delete;
  OpeningLock& operator=(const OpeningLock&) = delete;
  bool held() const { return held_; }

 private:
  // -1 when the file could not be opened; the destructor then has nothing to close.
  int fd_;
  bool held_ = false;
};

// The whole schema; each area that keeps data adds its tables here.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tenants (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_limit INTEGER NOT NULL DEFAULT 3,
  sensitive_plaintext_v2 INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant_id INTEGER NOT NULL REFERENCES tenants(id),
  user_id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  parent_id INTEGER REFERENCES accounts(id),
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS salts (
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id),
  salt_hex TEXT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS devices (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  device_id TEXT NOT NULL,
  device_name TEXT,
  platform TEXT,
  public_key TEXT,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  last_seen_at TEXT,
  PRIMARY KEY (account_id, device_id));
CREATE TABLE IF NOT EXISTS escrows (
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id),
  encrypted_master_key TEXT NOT NULL,
  master_key_hash TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  device_id TEXT NOT NULL,
  updated_at TEXT NOT NULL);
-- Every key an account has escrowed, the current one among them: a backup taken on a computer
-- whose key was escrowed before another computer's login escrowed its own still needs it.
CREATE TABLE IF NOT EXISTS escrow_keys (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  master_key_hash TEXT NOT NULL,
  encrypted_master_key TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  device_id TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_id, master_key_hash));
INSERT OR IGNORE INTO escrow_keys (account_id, master_key_hash, encrypted_master_key, fingerprint, device_id, updated_at)
  SELECT account_id, master_key_hash, encrypted_master_key, fingerprint, device_id, updated_at FROM escrows;
CREATE TABLE IF NOT EXISTS recoveries (account_id INTEGER NOT NULL, at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS invitations (
  token TEXT PRIMARY KEY,
  tenant_id INTEGER NOT NULL REFERENCES tenants(id),
  local_matchmaker_id INTEGER NOT NULL,
  matchmaker_name TEXT,
  status TEXT NOT NULL,
  account_id INTEGER REFERENCES accounts(id),
  created_at TEXT NOT NULL,
  expires_at TEXT);
CREATE TABLE IF NOT EXISTS security_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  event_data TEXT NOT NULL,
  received_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS backup_escrows (
  id TEXT PRIMARY KEY,
  encrypted_password TEXT NOT NULL,
  backup_file_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  recovered_by INTEGER,
  recovered_at TEXT,
  recovery_reason TEXT);
CREATE TABLE IF NOT EXISTS login_channels (
  channel TEXT NOT NULL,
  target TEXT NOT NULL,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  PRIMARY KEY (channel, target));
CREATE TABLE IF NOT EXISTS login_codes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  channel TEXT NOT NULL,
  target TEXT NOT NULL,
  code TEXT NOT NULL,
  purpose TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  channel TEXT NOT NULL,
  target TEXT NOT NULL,
  code TEXT NOT NULL,
  at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS qr_scenes (
  scene TEXT PRIMARY KEY,
  purpose TEXT NOT NULL,
  device_id TEXT,
  created_at TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  account_id INTEGER REFERENCES accounts(id),
  scanned_at TEXT,
  consumed INTEGER NOT NULL DEFAULT 0,
  last_poll_ms INTEGER,
  invitation_token TEXT);
CREATE TABLE IF NOT EXISTS account_profiles (
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id),
  avatar TEXT NOT NULL DEFAULT '',
  energy_quota INTEGER NOT NULL DEFAULT -1,
  energy_quota_configured INTEGER NOT NULL DEFAULT 0,
  app_version TEXT,
  last_active_at TEXT);
CREATE TABLE IF NOT EXISTS notifications (
  id TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  metadata TEXT,
  created TEXT NOT NULL,
  read_at TEXT);
CREATE TABLE IF NOT EXISTS feedback (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL,
  feedback_type TEXT NOT NULL,
  content TEXT NOT NULL,
  contact_info TEXT NOT NULL,
  image_paths TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS feedback_images (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  feedback_id INTEGER NOT NULL REFERENCES feedback(id),
  file_name TEXT NOT NULL,
  content_type TEXT NOT NULL,
  size INTEGER NOT NULL,
  data_base64 TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS stream_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL,
  event TEXT NOT NULL,
  data TEXT NOT NULL,
  at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS oss_credentials (
  security_token TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL,
  access_key_id TEXT NOT NULL,
  bucket TEXT NOT NULL,
  region TEXT NOT NULL,
  object_key TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS oss_objects (
  bucket TEXT NOT NULL,
  object_key TEXT NOT NULL,
  account_id INTEGER NOT NULL,
  content BLOB NOT NULL,
  content_type TEXT NOT NULL,
  acl TEXT NOT NULL,
  stored_at TEXT NOT NULL,
  PRIMARY KEY (bucket, object_key));
CREATE TABLE IF NOT EXISTS oss_uploads (
  upload_id TEXT PRIMARY KEY,
  bucket TEXT NOT NULL,
  object_key TEXT NOT NULL,
  account_id INTEGER NOT NULL,
  content_type TEXT NOT NULL,
  acl TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS oss_parts (
  upload_id TEXT NOT NULL REFERENCES oss_uploads(upload_id) ON DELETE CASCADE,
  part_number INTEGER NOT NULL,
  content BLOB NOT NULL,
  etag TEXT NOT NULL,
  PRIMARY KEY (upload_id, part_number));
CREATE TABLE IF NOT EXISTS ai_scripts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  match_text TEXT NOT NULL,
  status INTEGER NOT NULL,
  stream INTEGER NOT NULL,
  raw INTEGER NOT NULL,
  delay_ms INTEGER NOT NULL,
  remaining INTEGER NOT NULL,
  reply TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS ai_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT NOT NULL,
  account_id INTEGER,
  system_opening TEXT NOT NULL,
  purpose TEXT,
  body_bytes INTEGER NOT NULL,
  images TEXT NOT NULL,
  model TEXT,
  status INTEGER NOT NULL,
  answered_by TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS ai_usage (
  account_id INTEGER NOT NULL,
  month TEXT NOT NULL,
  calls INTEGER NOT NULL,
  PRIMARY KEY (account_id, month));
CREATE TABLE IF NOT EXISTS sync_public_keys (
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id),
  identity_public_key TEXT NOT NULL,
  ephemeral_public_key TEXT NOT NULL,
  key_fingerprint TEXT NOT NULL,
  ephemeral_key_created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sync_events (
  event_id TEXT PRIMARY KEY,
  sender_id INTEGER NOT NULL,
  receiver_id INTEGER NOT NULL,
  encrypted_payload TEXT NOT NULL,
  signature TEXT NOT NULL,
  created_at TEXT NOT NULL,
  processed INTEGER NOT NULL DEFAULT 0,
  processed_at TEXT);
CREATE INDEX IF NOT EXISTS idx_sync_events_receiver ON sync_events (receiver_id, processed);
CREATE TABLE IF NOT EXISTS releases (
  version TEXT PRIMARY KEY,
  notes TEXT NOT NULL,
  pub_date TEXT NOT NULL,
  file TEXT NOT NULL,
  signature TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS telemetry (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  body TEXT NOT NULL,
  received_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS faults (
  path TEXT PRIMARY KEY,
  status INTEGER NOT NULL,
  delay_ms INTEGER NOT NULL DEFAULT 0,
  remaining INTEGER NOT NULL DEFAULT -1,
  body TEXT);
)SQL";

// Columns added after a state folder may have been created: each is added to an older file once.
struct AddedColumn {
  // The three strings are pasted into SQL text by add_missing_columns, because SQLite takes no
  // bound parameters for names in ALTER TABLE. They must therefore stay constants written here and
  // never come from input.
  const char* table;
  const char* column;
  const char* definition;
};
// Some entries, such as invitations.expires_at, are also in kSchema and are found present in a
// fresh database; others, such as qr_scenes.owner_id, are only here and are added to fresh and
// older files alike. A NOT NULL entry needs a default that is not null, or SQLite refuses to add
// it.
constexpr AddedColumn kAddedColumns[] = {
    {"invitations", "expires_at", "TEXT"},
    {"account_profiles", "energy_quota_configured", "INTEGER NOT NULL DEFAULT 0"},
    {"qr_scenes", "invitation_token", "TEXT"},
    {"qr_scenes", "owner_id", "INTEGER"},
    {"qr_scenes", "unbind_target", "TEXT"},
    {"oss_credentials", "key_scope", "TEXT"},
};

// Must run after kSchema in the same transaction: for a table that does not exist the count below
// is 0, and the ALTER TABLE would then fail. Running it again changes nothing, since columns
// already present are skipped.
std::expected<void, std::string> add_missing_columns(Connection& conn) {
  for (const auto& c : kAddedColumns) {
    auto st = conn.prepare(std::string("SELECT count(*) FROM pragma_table_info('") + c.table + "') WHERE name = ?");
    if (!st) return std::unexpected(st.error());
    st->bind_all(c.column);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // Taken before the reset, which gives up the current row. The reset then ends the read, so
    // that no query is open on the connection when ALTER TABLE runs.
    const bool present = *row && st->get_int(0) > 0;
    st->reset();
    if (present) continue;
    if (auto r = conn.exec(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.definition); !r)
      return std::unexpected(r.error());
  }
  return {};
}

// The value of a meta key, made by `make` and stored the first time. Two processes that open a
// fresh folder together keep whichever value was inserted first.
std::expected<std::string, std::string> meta_value(Connection& conn, const char* key,
                                                   const std::function<std::expected<std::string, std::string>()>& make) {
  // A stored value is returned without calling `make`, so an expensive one, such as an RSA key
  // pair, is generated only when the folder has none.
  auto existing = conn.query_text("SELECT value FROM meta WHERE key = ?", key);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return **existing;
  auto made = make();
  if (!made) return std::unexpected(made.error());
  // OR IGNORE turns a key inserted since the first SELECT into a no-op instead of an error. If one
  // process has stored x and this one made y, y is discarded and the second SELECT returns x, so
  // both go on with the same secret.
  if (auto r = conn.execute("INSERT OR IGNORE INTO meta (key, value) VALUES (?, ?)", key, *made); !r)
    return std::unexpected(r.error());
  auto stored = conn.query_text("SELECT value FROM meta WHERE key = ?", key);
  if (!stored || !*stored) return std::unexpected("meta value vanished: " + std::string(key));
  return **stored;
}

}  // namespace

// Keeps SQL NULL distinct from empty text: the first becomes JSON null, the second an empty JSON
// string.
nlohmann::ordered_json nullable_text(const corvalen::db::Statement& st, int i) {
  return st.is_null(i) ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(st.get_text(i));
}

// Whole seconds since the Unix epoch, the scale on which authenticate hands the current time to
// verify_token. It follows the system clock, so it can jump when that clock is set.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string now_text() { return corvalen::timefmt::rfc3339_utc_seconds(); }

std::expected<std::unique_ptr<CloudState>, std::string> CloudState::open(const std::filesystem::path& dir) {
  std::error_code ec;
  // A folder that already exists is no error here. It has to exist before the next step, which
  // creates the lock file inside it.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  // A named local, so the lock is held until this function returns, on failures too, and covers
  // the schema as well as the secrets below. An unnamed temporary would release it at the end of
  // this line.
  OpeningLock opening(dir / "cloud.db.opening");
  if (!opening.held()) return std::unexpected("cannot lock " + (dir / "cloud.db.opening").string());
  auto conn = Connection::open(dir / "cloud.db");
  if (!conn) return std::unexpected(conn.error());
  conn->set_busy_timeout_ms(10'000);
  // WAL with NORMAL syncing, as the account databases have it: a commit is safe from a crash of the
  // process and waits for no fsync, which would otherwise bound the relay at a few hundred uploads
  // a second.
  if (auto r = conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"); !r)
    return std::unexpected(r.error());
  // The tables and the columns added since in one transaction: all of them or, after a crash, none.
  if (auto r = conn->exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  // Safe to repeat at each opening, since its statements create only what is absent and its one
  // INSERT ignores rows already there; that INSERT copies each account's current escrow into
  // escrow_keys. `made` carries the first failure along: later steps run only while it holds a
  // success, so COMMIT is reached only when both earlier steps worked.
  auto made = conn->exec(kSchema);
  if (made) made = add_missing_columns(*conn);
  if (made) made = conn->exec("COMMIT");
  if (!made) {
    (void)conn->exec("ROLLBACK");
    // Reports the step that failed; the ROLLBACK's own result is dropped so that it cannot hide
    // the cause.
    return std::unexpected(made.error());
  }

  auto state = std::make_unique<CloudState>();
  // 32 random bytes stored as 64 hex characters. As the value stays in the database, tokens signed
  // with it still verify after a restart.
  auto secret = meta_value(*conn, "jwt_secret", [] {
    return std::expected<std::string, std::string>(corvalen::crypto::hex_encode(corvalen::crypto::random_bytes(32)));
  });
  if (!secret) return std::unexpected(secret.error());
  // The key pair is generated once and stored as one value so that both halves always match.
  auto pair = meta_value(*conn, "escrow_rsa_keys", []() -> std::expected<std::string, std::string> {
    // A failure here passes through meta_value before anything is stored, so the next opening
    // tries again.
    auto keys = corvalen::crypto::rsa_generate(2048);
    if (!keys) return std::unexpected(keys.error());
    return keys->private_pem + "\n" + keys->public_pem;
  });
  if (!pair) return std::unexpected(pair.error());
  // The private half was written first, so all text before this marker is the private PEM and the
  // rest, marker included, is the public one. If the marker is found at position 1700, the private
  // key is characters 0 to 1699 and the public key starts at 1700. The order of the two halves in
  // the stored value must not change.
  auto split = pair->find("-----BEGIN PUBLIC KEY-----");
  if (split == std::string::npos) return std::unexpected("stored escrow key pair is damaged");
  state->jwt_secret_ = *secret;
  state->rsa_private_pem_ = pair->substr(0, split);
  state->rsa_public_pem_ = pair->substr(split);
  // Moved last, because meta_value works on the local connection until here; `conn` must not be
  // used afterwards. An earlier failure returns without handing out a half-filled state.
  state->conn_ = std::move(*conn);
  return state;
}

std::optional<Account> CloudState::find_account(std::int64_t id) {
  // An unknown id and a failed query both give an empty result, so authenticate answers 401 in
  // either case.
  return with_db([&](Connection& conn) -> std::optional<Account> {
    auto st = conn.prepare(
        "SELECT id, tenant_id, user_id, name, role, parent_id, status FROM accounts WHERE id = ?");
    if (!st) return std::nullopt;
    st->bind_all(id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    // Filled by position, so the column list above and Account's fields must keep the same order.
    // parent_id is read as an optional because its column may be NULL.
    return Account{st->get_int(0), st->get_int(1), st->get_text(2), st->get_text(3),
                   st->get_text(4), st->get_opt_int(5), st->get_text(6)};
  });
}

}  // namespace cloud
