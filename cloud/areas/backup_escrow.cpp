// Backup-password escrow: the desktop sends a backup's password encrypted under the service's
// escrow key (RSA-OAEP-SHA256, no label) with the digest of the backup file and gets an escrow id;
// a tenant administrator later trades the escrow id for the password. Uploads carry no login token,
// so a record belongs to nobody and the escrow id itself is what must be kept apart.
#include "areas/areas.hpp"

#include "utils/crypto.hpp"

namespace cloud {
namespace {

namespace crypto = corvalen::crypto;
using corvalen::db::Connection;

bool is_digest(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::optional<std::string> text_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

Reply escrow(Call& call) {
  auto body = call.json_body();
  auto encrypted = body ? text_member(*body, "encrypted_aes_key") : std::nullopt;
  auto hash = body ? text_member(*body, "backup_file_hash") : std::nullopt;
  if (!encrypted || !hash) {
    return Reply::error(400, "BAD_REQUEST", "body must hold encrypted_aes_key and backup_file_hash");
  }
  if (!is_digest(*hash)) return Reply::error(400, "BAD_REQUEST", "backup_file_hash must be 64 lower-case hex digits");
  auto cipher = crypto::base64_decode(*encrypted);
  if (!cipher) return Reply::error(400, "BAD_REQUEST", "encrypted_aes_key is not Base64");
  auto plain = crypto::rsa_oaep_sha256_decrypt(call.state.rsa_private_pem(), *cipher);
  if (!plain) return Reply::error(400, "BAD_REQUEST", "encrypted_aes_key does not open under the escrow key");
  crypto::wipe(*plain);

  std::string id = crypto::uuid_v4();
  auto r = call.state.with_db([&](Connection& conn) {
    return conn.execute(
        "INSERT INTO backup_escrows (id, encrypted_password, backup_file_hash, created_at) VALUES (?, ?, ?, ?)", id,
        *encrypted, *hash, now_text());
  });
  if (!r) return Reply::error(500, "INTERNAL", r.error());
  return Reply::ok({{"escrow_id", id}});
}

Reply recover(Call& call) {
  if (!is_admin_role(call.me().role)) {
    return Reply::error(403, "FORBIDDEN", "only a tenant administrator may recover a backup password");
  }
  auto body = call.json_body();
  auto id = body ? text_member(*body, "escrow_id") : std::nullopt;
  if (!id) return Reply::error(400, "BAD_REQUEST", "body must hold escrow_id");
  auto reason = body ? text_member(*body, "reason") : std::nullopt;
  auto stored = call.state.with_db([&](Connection& conn) -> std::optional<std::string> {
    auto found = conn.query_text("SELECT encrypted_password FROM backup_escrows WHERE id = ?", *id);
    if (!found || !*found) return std::nullopt;
    (void)conn.execute(
        "UPDATE backup_escrows SET recovered_by = ?, recovered_at = ?, recovery_reason = ? WHERE id = ?",
        call.me().id, now_text(), reason, *id);
    return **found;
  });
  if (!stored) return Reply::error(404, "ESCROW_NOT_FOUND", "no backup escrow with this id");
  auto cipher = crypto::base64_decode(*stored);
  if (!cipher) return Reply::error(500, "INTERNAL", "stored escrow is not Base64");
  auto plain = crypto::rsa_oaep_sha256_decrypt(call.state.rsa_private_pem(), *cipher);
  if (!plain) return Reply::error(500, "INTERNAL", "stored escrow does not open");
  Reply reply = Reply::ok({{"aes_key", crypto::as_string(*plain)}});
  crypto::wipe(*plain);
  return reply;
}

}  // namespace

void add_backup_escrow_routes(Router& router) {
  router.post("/api/escrow/escrow", Access::Public, escrow);
  router.post("/api/escrow/recover", Access::Account, recover);
}

}  // namespace cloud
