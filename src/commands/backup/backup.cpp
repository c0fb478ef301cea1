#include "commands/backup/backup.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/backup/backup_file.hpp"
#include "commands/backup/escrow_credential.hpp"
#include "commands/backup/restore_file.hpp"
#include "commands/catalogue.hpp"
#include "domain/http.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "platform/chosen_file.hpp"
#include "platform/paths.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"
#include "utils/json_text.hpp"
#include "utils/text.hpp"

namespace corvalen::backup {
namespace {

constexpr std::string_view kTarget = "corvalen::commands::backup";
constexpr std::string_view kRecoveryReason = "桌面端托管凭证恢复";

// A chosen file's bytes, at most `limit` of them; the refusal's cause otherwise.
std::expected<crypto::Bytes, std::string> read_bytes(const std::filesystem::path& path, std::uint64_t limit) {
  auto bytes = platform::read_chosen_file(path, limit);
  if (!bytes) return std::unexpected(bytes.error().cause(limit));
  return std::move(*bytes);
}

// The file written whole or not at all: a failed or interrupted write leaves what was there before.
std::expected<void, std::string> write_bytes(const std::filesystem::path& path, crypto::ByteView bytes,
                                             platform::FileSystem& fs) {
  if (auto ec = platform::replace_file(fs, path, bytes)) return std::unexpected(ec.message());
  return {};
}

// ---- the exports under way -------------------------------------------------------------------------

std::mutex& exports_mutex() {
  static std::mutex m;
  return m;
}
// The exports of this process under way, by the path they write.
std::multiset<std::string>& exports_in_flight() {
  static std::multiset<std::string> paths;
  return paths;
}

std::vector<std::string> read_exports_under_way(const std::filesystem::path& data_dir) {
  std::vector<std::string> out;
  auto bytes = platform::real_file_system().read_all(data_dir / kExportsUnderWayFile);
  if (!bytes) return out;
  auto list = json_text::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!list || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (entry.is_string() && !entry.get_ref<const std::string&>().empty()) out.push_back(entry.get<std::string>());
  }
  return out;
}

void write_exports_under_way(const std::filesystem::path& data_dir, const std::vector<std::string>& paths) {
  const auto file = data_dir / kExportsUnderWayFile;
  if (paths.empty()) {
    (void)platform::real_file_system().remove(file);
    return;
  }
  // Written through a temporary name of its own, not replace_file's: the list is written at the
  // start of every export, and the export's own temporary file keeps its place in the numbering.
  const std::string text = nlohmann::json(paths).dump();
  auto tmp = file;
  tmp += ".tmp";
  auto& fs = platform::real_file_system();
  auto out = fs.create(tmp);
  std::error_code ec = out ? (*out)->write_all(crypto::as_bytes(text)) : out.error();
  if (out && !ec) ec = (*out)->sync();
  if (out) {
    auto closed = (*out)->close();
    if (!ec) ec = closed;
  }
  if (!ec) ec = fs.rename(tmp, file);
  if (ec) {
    (void)fs.remove(tmp);
    log::warn(kTarget, "[备份] 无法记录进行中的导出: {}", ec.message());
  }
}

void clear_export_leftovers_locked(const std::filesystem::path& data_dir) {
  std::vector<std::string> kept;
  for (const auto& path : read_exports_under_way(data_dir)) {
    if (exports_in_flight().contains(path)) {
      kept.push_back(path);
      continue;
    }
    for (const auto& target : {std::filesystem::path(path), escrow_credential_path(path)}) {
      platform::clear_replacement_leftovers(platform::real_file_system(), target);
    }
  }
  write_exports_under_way(data_dir, kept);
}

// Notes an export in the list for its whole run; a process ended midway leaves the note behind.
class ExportUnderWay {
 public:
  ExportUnderWay(std::filesystem::path data_dir, std::string path)
      : data_dir_(std::move(data_dir)), path_(std::move(path)) {
    std::lock_guard lock(exports_mutex());
    clear_export_leftovers_locked(data_dir_);
    exports_in_flight().insert(path_);
    auto paths = read_exports_under_way(data_dir_);
    if (std::find(paths.begin(), paths.end(), path_) == paths.end()) paths.push_back(path_);
    write_exports_under_way(data_dir_, paths);
  }
  ~ExportUnderWay() {
    std::lock_guard lock(exports_mutex());
    if (auto it = exports_in_flight().find(path_); it != exports_in_flight().end()) exports_in_flight().erase(it);
    auto paths = read_exports_under_way(data_dir_);
    // Another export of the same path in this process keeps the note.
    if (!exports_in_flight().contains(path_)) std::erase(paths, path_);
    write_exports_under_way(data_dir_, paths);
  }
  ExportUnderWay(const ExportUnderWay&) = delete;
  ExportUnderWay& operator=(const ExportUnderWay&) = delete;

 private:
  std::filesystem::path data_dir_;
  std::string path_;
};

// A file: URI for a path, so that the database can be opened without ever being created.
std::string existing_file_uri(const std::filesystem::path& path) {
  std::string uri = "file:";
  for (char c : path.string()) {
    if (c == '%' || c == '?' || c == '#') uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else uri += c;
  }
  return uri + "?mode=rw";
}

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

std::expected<SqliteHandle, std::string> open_handle(const std::string& name, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) return std::unexpected(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
  return db;
}

// The body of a reply as JSON; the parser's message when it is not JSON.
std::expected<nlohmann::json, std::string> parse_body(const std::string& body) {
  auto read = json_text::parse(body);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::optional<std::string> string_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

AppResult<std::filesystem::path> data_dir() {
  auto dir = platform::app_data_dir();
  if (!dir) return fail(AppError::unknown(dir.error()));
  return *dir;
}

AppError read_failed(const platform::ChosenFileError& e) {
  return AppError::io(fmt::format("读取备份文件失败: {}", e.cause(kMaxBackupFileBytes)));
}

AppError restore_write_failed(std::error_code ec) {
  return AppError::io(fmt::format("写入恢复文件失败: {}", ec.message()));
}

// Up to buffer.size() bytes from the file's current position, fewer only at its end.
std::expected<std::size_t, platform::ChosenFileError> read_up_to(platform::ChosenFile& file,
                                                                 std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = file.read(buffer.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Decrypts a backup file, from its first byte, into the restore file as it is read: the header is
// checked on the first 33 bytes before any more is read, the plaintext goes into the restore
// file's temporary file, which takes the restore file's place only once the tag has proved the
// whole file; nothing is held in memory beyond two blocks.
AppResult<void> restore_from(platform::ChosenFile& file, std::string_view password) {
  std::array<std::uint8_t, kCiphertextOffset> head{};
  auto got = read_up_to(file, head);
  if (!got) return fail(read_failed(got.error()));
  const auto cloud_salt = usable_cloud_salt();
  auto header = read_backup_header(crypto::ByteView(head).first(*got), cloud_salt.has_value());
  if (!header) return fail(header.error());
  auto key = derive_backup_key(*header, password, cloud_salt);
  if (!key) return fail(key.error());
  auto dir = data_dir();
  if (!dir) return fail(dir.error());
  auto restore = platform::FileReplacement::begin(platform::real_file_system(), *dir / kRestoreFileName);
  if (!restore) return fail(restore_write_failed(restore.error()));
  auto opened = open_backup_streamed(
      *header, *key,
      [&file](std::span<std::uint8_t> buffer) -> AppResult<std::size_t> {
        auto n = read_up_to(file, buffer);
        if (!n) return fail(read_failed(n.error()));
        return *n;
      },
      [&restore](crypto::ByteView plain) -> AppResult<void> {
        if (auto ec = restore->write(plain)) return fail(restore_write_failed(ec));
        return {};
      });
  if (!opened) return fail(opened.error());  // the unproven plaintext goes with the replacement
  if (auto ec = restore->commit()) return fail(restore_write_failed(ec));
  // The plain file lives only until it is sealed for the administrator who imports it: only that
  // account's next login puts it in place.
  auto account = current_matcher_db_id();
  if (!account) {
    std::error_code ec;
    std::filesystem::remove(*dir / kRestoreFileName, ec);
    return fail(AppError::unknown("无法获取当前用户 ID"));
  }
  return stage_restore_file(*dir, *account);
}

// The digest of the whole file, read block by block; the file is back at its start afterwards.
std::expected<std::string, platform::ChosenFileError> file_digest(platform::ChosenFile& file) {
  crypto::Sha256Stream hash;
  crypto::Bytes block(kStreamBlock);
  for (;;) {
    auto n = file.read(block);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    hash.update(crypto::ByteView(block).first(*n));
  }
  if (auto back = file.rewind(); !back) return std::unexpected(back.error());
  return crypto::hex_encode(hash.finish());
}

}  // namespace

std::expected<crypto::Bytes, std::string> snapshot_database(const std::filesystem::path& db_path) {
  auto source = open_handle(existing_file_uri(db_path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI);
  if (!source) return std::unexpected(source.error());
  sqlite3_busy_timeout(source->get(), 5000);
  auto copy = open_handle(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!copy) return std::unexpected(copy.error());

  // One step copies every page under a single read transaction, so writers on other connections
  // cannot mix their changes into the copy: it is the database as of one commit.
  sqlite3_backup* job = sqlite3_backup_init(copy->get(), "main", source->get(), "main");
  if (!job) return std::unexpected(std::string(sqlite3_errmsg(copy->get())));
  int rc = sqlite3_backup_step(job, -1);
  sqlite3_backup_finish(job);
  if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errstr(rc)));

  sqlite3_int64 size = 0;
  unsigned char* image = sqlite3_serialize(copy->get(), "main", &size, 0);
  if (!image) return std::unexpected(std::string("sqlite3_serialize: out of memory"));
  crypto::Bytes out(image, image + size);
  sqlite3_free(image);
  return out;
}

std::expected<EscrowReceipt, std::string> escrow_backup_password(std::string_view password,
                                                                 crypto::ByteView encrypted_backup) {
  const std::string digest = backup_digest(encrypted_backup);
  const std::string base = cloud_base_url();
  auto& client = http_client();

  auto key_reply = client.send({"GET", base + "/api/escrow/public-key", {}, "", std::nullopt});
  if (!key_reply) return std::unexpected(fmt::format("获取托管公钥失败: {}", key_reply.error().message));
  if (!key_reply->ok()) return std::unexpected(fmt::format("获取托管公钥失败: HTTP {}", http::status_text(key_reply->status)));
  auto key_json = parse_body(key_reply->body);
  if (!key_json) return std::unexpected(fmt::format("解析公钥响应失败: {}", key_json.error()));
  auto public_key = string_member(*key_json, "public_key");
  if (!public_key) return std::unexpected(std::string("响应缺少 public_key"));
  auto fingerprint = string_member(*key_json, "fingerprint");
  if (!fingerprint) return std::unexpected(std::string("响应缺少 fingerprint"));
  // The fingerprint and the escrow id become lines of the credential file, which the recovery reads
  // line by line: a line break in either would add a line of the cloud's choosing.
  if (text::has_control(*fingerprint)) return std::unexpected(std::string("公钥响应的 fingerprint 无效"));

  auto sealed = crypto::rsa_oaep_sha256_encrypt(*public_key, crypto::as_bytes(password));
  if (!sealed) {
    if (sealed.error().kind == crypto::RsaError::Kind::Key) {
      return std::unexpected(fmt::format("RSA 公钥解析失败: {}", sealed.error().detail));
    }
    return std::unexpected(fmt::format("RSA 加密失败: {}", sealed.error().to_string()));
  }

  nlohmann::json body{{"encrypted_aes_key", crypto::base64_encode(*sealed)}, {"backup_file_hash", digest}};
  auto reply = client.send(
      {"POST", base + "/api/escrow/escrow", {{"Content-Type", "application/json"}}, body.dump(), std::nullopt});
  if (!reply) return std::unexpected(fmt::format("提交托管失败: {}", reply.error().message));
  if (!reply->ok()) {
    return std::unexpected(fmt::format("提交托管失败: HTTP {} - {}", http::status_text(reply->status), reply->body));
  }
  auto reply_json = parse_body(reply->body);
  if (!reply_json) return std::unexpected(fmt::format("解析托管响应失败: {}", reply_json.error()));
  auto escrow_id = string_member(*reply_json, "escrow_id");
  if (!escrow_id) return std::unexpected(std::string("托管响应缺少 escrow_id"));
  if (escrow_id->empty() || text::has_control(*escrow_id))
    return std::unexpected(std::string("托管响应的 escrow_id 无效"));
  return EscrowReceipt{std::move(*escrow_id), std::move(*fingerprint), digest};
}

AppResult<std::optional<std::string>> export_encrypted_backup(const std::string& password,
                                                              const std::string& save_path, bool enable_escrow,
                                                              platform::FileSystem& fs) {
  if (auto gate = require_admin("导出加密备份"); !gate) return fail(gate.error());
  auto account = current_matcher_db_id();
  if (!account) return fail(AppError::unknown("无法获取当前用户 ID"));
  auto dir = data_dir();
  if (!dir) return fail(dir.error());
  const auto db_path = user_db_path(*dir, *account);
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec)) {
    return fail(AppError::unknown(fmt::format("数据库文件不存在: {}", db_path.string())));
  }

  auto plain = snapshot_database(db_path);
  if (!plain) return fail(AppError::io(fmt::format("读取数据库失败: {}", plain.error())));
  crypto::SecretBytes database(std::move(*plain));
  auto file = encrypt_backup_file(database.view(), password);
  if (!file) return fail(file.error());
  // A backup that the import would refuse is not written over the user's previous one.
  if (file->size() > kMaxBackupFileBytes) {
    return fail(AppError::io(fmt::format("写入备份文件失败: 备份文件 {} 字节，超过可导入的上限 {} 字节", file->size(),
                                         kMaxBackupFileBytes)));
  }
  std::error_code absolute_failed;
  const auto absolute = std::filesystem::absolute(save_path, absolute_failed);
  ExportUnderWay under_way(*dir, absolute_failed ? save_path : absolute.string());
  if (auto w = write_bytes(save_path, *file, fs); !w) {
    return fail(AppError::io(fmt::format("写入备份文件失败: {}", w.error())));
  }
  if (!enable_escrow) return std::optional<std::string>{};

  auto receipt = escrow_backup_password(password, *file);
  if (!receipt) {
    log::warn(kTarget, "[Escrow] 托管上传失败，继续无托管导出: {}", receipt.error());
    return std::optional<std::string>{};
  }
  const auto credential_path = escrow_credential_path(save_path);
  auto text = format_escrow_credential({save_path, receipt->digest, receipt->fingerprint, receipt->escrow_id});
  if (auto w = write_bytes(credential_path, crypto::as_bytes(text), fs); !w) {
    return fail(AppError::io(fmt::format("写入密钥托管凭证文件失败: {}", w.error())));
  }
  return std::optional<std::string>(credential_path.string());
}

AppResult<void> import_secure_backup(const std::string& password, const std::string& file_path) {
  if (auto gate = require_admin("导入加密备份"); !gate) return fail(gate.error());
  // The size is checked from the file's metadata when it is opened, before a byte is read.
  auto file = platform::ChosenFile::open(file_path, kMaxBackupFileBytes);
  if (!file) return fail(read_failed(file.error()));
  return restore_from(*file, password);
}

AppResult<void> recover_from_escrow(const std::string& escrow_key_path, const std::string& backup_path) {
  if (auto gate = require_admin("托管凭证恢复"); !gate) return fail(gate.error());
  auto credential = read_bytes(escrow_key_path, kMaxEscrowCredentialBytes);
  if (!credential) return fail(AppError::io(fmt::format("读取托管凭证文件失败: {}", credential.error())));
  const std::string text = crypto::as_string(*credential);
  auto escrow_id = parse_escrow_credential(text, "ESCROW-ID");
  if (!escrow_id) return fail(AppError::unknown("托管凭证文件缺少 ESCROW-ID"));
  auto expected_digest = parse_escrow_credential(text, "BACKUP-HASH");
  if (!expected_digest) return fail(AppError::unknown("托管凭证文件缺少 BACKUP-HASH"));
  auto file = platform::ChosenFile::open(backup_path, kMaxBackupFileBytes);
  if (!file) return fail(read_failed(file.error()));
  auto actual_digest = file_digest(*file);
  if (!actual_digest) return fail(read_failed(actual_digest.error()));
  if (*actual_digest != *expected_digest) {
    return fail(AppError::unknown(fmt::format(
        "备份文件校验失败：摘要不匹配。请确认 .escrow_key 与 .qvx_bak 是同一批导出的文件。\n期望: {}\n实际: {}",
        *expected_digest, *actual_digest)));
  }

  nlohmann::json body{{"escrow_id", *escrow_id}, {"reason", kRecoveryReason}};
  auto reply = http_client().send({"POST",
                                   cloud_base_url() + "/api/escrow/recover",
                                   {{"Authorization", fmt::format("Bearer {}", current_jwt_token())},
                                    {"Content-Type", "application/json"}},
                                   body.dump(),
                                   std::nullopt});
  if (!reply) return fail(AppError::unknown(fmt::format("调用恢复 API 失败: {}", reply.error().message)));
  if (reply->status == 404) {
    return fail(AppError::unknown("云端找不到属于当前账号的托管记录。请确认登录的是备份时使用的账号。"));
  }
  if (!reply->ok()) {
    return fail(AppError::unknown(fmt::format("恢复 API 失败: HTTP {} - {}", http::status_text(reply->status), reply->body)));
  }
  auto json = parse_body(reply->body);
  if (!json) return fail(AppError::unknown(fmt::format("解析恢复响应失败: {}", json.error())));
  auto password = string_member(*json, "aes_key");
  if (!password) return fail(AppError::unknown("恢复响应缺少 aes_key"));
  auto restored = restore_from(*file, *password);
  crypto::wipe(*password);
  return restored;
}

void clear_export_leftovers(const std::filesystem::path& data_dir) {
  std::lock_guard lock(exports_mutex());
  clear_export_leftovers_locked(data_dir);
}

}  // namespace corvalen::backup

namespace corvalen {

void register_backup_commands(Catalogue& catalogue) {
  catalogue.add("export_encrypted_backup", CommandKind::Task, [](CommandCall& call) {
    auto password = call.args.required<std::string>("password");
    auto save_path = call.args.required_path("savePath");
    auto enable_escrow = call.args.required<bool>("enableEscrow");
    auto credential = backup::export_encrypted_backup(password, save_path, enable_escrow);
    if (!credential) return reject(credential.error());
    return CommandOutcome(*credential ? ReplyJson(**credential) : ReplyJson(nullptr));
  });
  catalogue.add("import_secure_backup", CommandKind::Task, [](CommandCall& call) {
    auto password = call.args.required<std::string>("password");
    auto file_path = call.args.required_path("filePath");
    return reply_with(backup::import_secure_backup(password, file_path));
  });
  catalogue.add("recover_from_escrow", CommandKind::Task, [](CommandCall& call) {
    auto escrow_key_path = call.args.required_path("escrowKeyPath");
    auto backup_path = call.args.required_path("backupPath");
    return reply_with(backup::recover_from_escrow(escrow_key_path, backup_path));
  });
}

}  // namespace corvalen
