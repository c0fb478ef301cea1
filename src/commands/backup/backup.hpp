// Password-protected backups of the logged-in account's database: the export (a consistent copy of
// the live database, encrypted into a ".qvx_bak" file, optionally with the password escrowed with
// the cloud service), the import into the restore file (restore_file.hpp: staged sealed for the
// importing account, put in place at its next login), and recovery through the escrow credential
// file. The open database, the shared pool and the at-rest file are never touched.
// Called by the IPC commands below; stateless, safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"
#include "platform/file_system.hpp"
#include "utils/crypto.hpp"

namespace corvalen {

class Catalogue;

namespace backup {

// A consistent copy of the SQLite database at `db_path` (which must exist), taken through SQLite's
// online backup API while other connections may write: the bytes of a complete database file. The
// failure text is SQLite's.
std::expected<crypto::Bytes, std::string> snapshot_database(const std::filesystem::path& db_path);

// What escrow_backup_password hands back for the credential file.
struct EscrowReceipt {
  std::string escrow_id;
  std::string fingerprint;
  std::string digest;
};

// Sends the password, RSA-OAEP encrypted under the service's escrow key, with the digest of the
// encrypted backup to the cloud; the escrow id, or the failure text of the step that failed.
std::expected<EscrowReceipt, std::string> escrow_backup_password(std::string_view password,
                                                                 crypto::ByteView encrypted_backup);

// The largest backup file the import reads (and so the export writes, which holds the whole
// database in memory twice, plain and encrypted). The import checks it from the file's metadata
// before reading, looks at the header's 33 bytes before the rest, and decrypts block by block
// straight into the restore file.
inline constexpr std::uint64_t kMaxBackupFileBytes = std::uint64_t{2} << 30;
// The largest escrow credential file read (it holds four short lines).
inline constexpr std::uint64_t kMaxEscrowCredentialBytes = 64 * 1024;

// The IPC commands: export (result null or the credential file's path), import and escrow recovery.
// The export writes each file whole or not at all (platform::replace_file through `fs`); the
// readers take only regular files within the limits above.
AppResult<std::optional<std::string>> export_encrypted_backup(
    const std::string& password, const std::string& save_path, bool enable_escrow,
    platform::FileSystem& fs = platform::real_file_system());
AppResult<void> import_secure_backup(const std::string& password, const std::string& file_path);

// The file of the application data folder that lists the exports under way (a JSON array of the
// paths they write): an export's temporary files lie beside the file the user chose, wherever that
// is, so the list is how the next start or export finds what one ended midway left there.
inline constexpr std::string_view kExportsUnderWayFile = "backup_exports_under_way.json";
// Removes the temporary files of the listed exports whose process is no longer running (the
// backup's and its escrow credential file's) and drops them from the list; exports of this process
// still under way stay. Run at start and before each export. Failures only leave files.
void clear_export_leftovers(const std::filesystem::path& data_dir);
AppResult<void> recover_from_escrow(const std::string& escrow_key_path, const std::string& backup_path);

}  // namespace backup

void register_backup_commands(Catalogue& catalogue);

}  // namespace corvalen
