// Master-key escrow: the service's RSA public key, the upload of an encrypted master key from a
// registered device, its status, and recovery to a registered device (at most 3 an hour per account).
#include "areas/areas.hpp"

#include <vector>

#include "utils/crypto.hpp"

namespace cloud {
namespace {

namespace crypto = corvalen::crypto;
using corvalen::db::Connection;

constexpr std::string_view kEscrowLabel = "master-key-escrow";
constexpr std::int64_t kRecoveriesPerHour = 3;
// How many of an account's escrowed keys are kept, newest first (one per computer it used).
constexpr std::int64_t kKeptKeysPerAccount = 20;

Reply device_refused() {
  return Reply::error(403, "DEVICE_VERIFICATION_FAILED", "Device verification failed: register this device first");
}

// The refusal of a device that is not registered, or the server error of a failed lookup; none
// for a registered device.
std::optional<Reply> registered_device_only(DeviceStanding standing) {
  if (standing == DeviceStanding::Registered) return std::nullopt;
  if (standing == DeviceStanding::Unknown) return device_lookup_failed();
  return device_refused();
}

std::string fingerprint_of(CloudState& state) {
  return crypto::public_key_fingerprint(state.rsa_public_pem()).value_or("");
}

// The 32-byte key hidden in an upload's ciphertext, as its 64 hex digits.
std::expected<std::string, std::string> open_escrow(CloudState& state, std::string_view encrypted_b64) {
  auto cipher = crypto::base64_decode(encrypted_b64);
  if (!cipher) return std::unexpected("encrypted_master_key is not Base64");
  auto plain = crypto::rsa_oaep_sha256_decrypt(state.rsa_private_pem(), *cipher, crypto::as_bytes(kEscrowLabel));
  if (!plain) return std::unexpected("encrypted_master_key does not open under the escrow key");
  std::string hex = crypto::as_string(*plain);
  crypto::wipe(*plain);
  auto bytes = crypto::hex_decode(hex);
  if (!bytes || bytes->size() != 32) return std::unexpected("the escrowed key is not 32 bytes of hex");
  crypto::wipe(*bytes);
  return hex;
}

std::string hash_of_hex_key(const std::string& hex) {
  auto bytes = crypto::hex_decode(hex).value_or(crypto::Bytes{});
  auto digest = crypto::sha256(bytes);
  crypto::wipe(bytes);
  return crypto::hex_encode(digest);
}

Reply public_key(Call& call) {
  return Reply::ok({{"public_key", call.state.rsa_public_pem()}, {"fingerprint", fingerprint_of(call.state)}});
}

Reply upload(Call& call) {
  const Account& me = call.me();
  auto device = call.header("X-Device-Id");
  if (auto r = registered_device_only(device_standing(call.state, me.id, device))) return *r;
  auto body = call.json_body();
  if (!body || !body->is_object()) return Reply::error(400, "BAD_REQUEST", "body must be a JSON object");
  auto text = [&](const char* k) { return body->contains(k) && (*body)[k].is_string() ? (*body)[k].get<std::string>() : ""; };
  std::string encrypted = text("encrypted_master_key");
  std::string hash = text("master_key_hash");
  std::string fingerprint = text("rsa_public_key_fingerprint");
  if (!body->contains("matcher_db_id") || !(*body)["matcher_db_id"].is_number_integer() ||
      (*body)["matcher_db_id"].get<std::int64_t>() != me.id)
    return Reply::error(403, "FORBIDDEN", "matcher_db_id does not belong to this token");
  if (fingerprint != fingerprint_of(call.state))
    return Reply::error(409, "FINGERPRINT_MISMATCH", "the escrow key has changed; fetch the public key again");
  auto hex = open_escrow(call.state, encrypted);
  if (!hex) return Reply::error(400, "BAD_REQUEST", hex.error());
  bool matches = hash_of_hex_key(*hex) == hash;
  crypto::wipe(*hex);
  if (!matches) return Reply::error(400, "HASH_MISMATCH", "master_key_hash does not match the key");

  std::string now = now_text();
  auto r = call.state.with_db([&](Connection& conn) -> std::expected<void, std::string> {
    // Rolled back unless committed, a failed COMMIT included: the connection is the whole service's.
    auto tx = corvalen::db::Transaction::begin(conn, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    auto written = [&]() -> std::expected<void, std::string> {
      if (auto w = conn.execute(
              "INSERT INTO escrows (account_id, encrypted_master_key, master_key_hash, fingerprint, device_id, updated_at) "
              "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(account_id) DO UPDATE SET "
              "encrypted_master_key = excluded.encrypted_master_key, master_key_hash = excluded.master_key_hash, "
              "fingerprint = excluded.fingerprint, device_id = excluded.device_id, updated_at = excluded.updated_at",
              me.id, encrypted, hash, fingerprint, *device, now);
          !w)
        return w;
      // A key escrowed again is written anew, so that its row is the newest (rowid order is upload
      // order, also within one second).
      if (auto w = conn.execute("DELETE FROM escrow_keys WHERE account_id = ? AND master_key_hash = ?", me.id, hash);
          !w)
        return w;
      if (auto w = conn.execute(
              "INSERT INTO escrow_keys (account_id, master_key_hash, encrypted_master_key, fingerprint, device_id, "
              "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
              me.id, hash, encrypted, fingerprint, *device, now);
          !w)
        return w;
      return conn.execute(
          "DELETE FROM escrow_keys WHERE account_id = ? AND master_key_hash NOT IN (SELECT master_key_hash FROM "
          "escrow_keys WHERE account_id = ? ORDER BY rowid DESC LIMIT ?)",
          me.id, me.id, kKeptKeysPerAccount);
    }();
    if (!written) return written;
    return tx->commit();
  });
  if (!r) return Reply::error(500, "INTERNAL", r.error());
  return Reply::ok({{"ok", true}, {"updated_at", now}});
}

Reply status(Call& call) {
  return call.state.with_db([&](Connection& conn) {
    auto st = conn.prepare(
        "SELECT master_key_hash, fingerprint, device_id, updated_at FROM escrows WHERE account_id = ?");
    if (!st) return Reply::error(500, "INTERNAL", st.error());
    st->bind_all(call.me().id);
    auto row = st->step();
    if (!row) return Reply::error(500, "INTERNAL", row.error());
    if (!*row) return Reply::ok({{"escrowed", false}});
    return Reply::ok({{"escrowed", true},
                      {"master_key_hash", st->get_text(0)},
                      {"rsa_public_key_fingerprint", st->get_text(1)},
                      {"device_id", st->get_text(2)},
                      {"updated_at", st->get_text(3)}});
  });
}

struct StoredEscrow {
  std::string encrypted, hash, updated_at;
};

// Counts one recovery of the account and reads the rows of `sql` (encrypted key, its hash, its
// time; the account id bound): none once the account has had its recoveries of the hour, an error
// when the store failed (a recovery not counted is not granted).
std::expected<std::optional<std::vector<StoredEscrow>>, std::string> counted_recovery(Call& call, const char* sql) {
  using Found = std::expected<std::optional<std::vector<StoredEscrow>>, std::string>;
  const std::int64_t account = call.me().id;
  return call.state.with_db([&](Connection& conn) -> Found {
    std::int64_t now = now_seconds();
    auto recent = conn.query_int("SELECT COUNT(*) FROM recoveries WHERE account_id = ? AND at > ?", account, now - 3600);
    if (!recent) return std::unexpected(recent.error());
    if (*recent && **recent >= kRecoveriesPerHour) return std::nullopt;
    if (auto counted = conn.execute("INSERT INTO recoveries (account_id, at) VALUES (?, ?)", account, now); !counted)
      return std::unexpected(counted.error());
    std::vector<StoredEscrow> rows;
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(account);
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      rows.push_back({st->get_text(0), st->get_text(1), st->get_text(2)});
    }
    return rows;
  });
}

Reply recover(Call& call) {
  const Account& me = call.me();
  if (auto r = registered_device_only(device_standing(call.state, me.id, call.header("X-Device-Id")))) return *r;
  auto counted = counted_recovery(
      call, "SELECT encrypted_master_key, master_key_hash, updated_at FROM escrows WHERE account_id = ?");
  if (!counted) return Reply::error(500, "INTERNAL", counted.error());
  const auto& found = *counted;
  if (!found) return Reply::error(429, "RATE_LIMITED", "at most 3 recoveries an hour");
  if (found->empty()) return Reply::error(404, "ESCROW_NOT_FOUND", "no escrowed master key for this account");
  auto hex = open_escrow(call.state, found->front().encrypted);
  if (!hex) return Reply::error(500, "INTERNAL", hex.error());
  Reply reply = Reply::ok({{"master_key", *hex}, {"master_key_hash", found->front().hash}});
  crypto::wipe(*hex);
  return reply;
}

// Every key the account has escrowed, newest first: a restored backup may be sealed under the key
// of a computer whose escrow a later login replaced. Keys escrowed under an earlier escrow key of
// the service, which no longer open, are left out. One recovery of the hour.
Reply recover_all(Call& call) {
  const Account& me = call.me();
  if (auto r = registered_device_only(device_standing(call.state, me.id, call.header("X-Device-Id")))) return *r;
  auto counted = counted_recovery(call,
                                  "SELECT encrypted_master_key, master_key_hash, updated_at FROM escrow_keys "
                                  "WHERE account_id = ? ORDER BY rowid DESC");
  if (!counted) return Reply::error(500, "INTERNAL", counted.error());
  const auto& found = *counted;
  if (!found) return Reply::error(429, "RATE_LIMITED", "at most 3 recoveries an hour");
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const StoredEscrow& row : *found) {
    auto hex = open_escrow(call.state, row.encrypted);
    if (!hex) continue;
    keys.push_back({{"master_key", *hex}, {"master_key_hash", row.hash}, {"escrowed_at", row.updated_at}});
    crypto::wipe(*hex);
  }
  if (keys.empty()) return Reply::error(404, "ESCROW_NOT_FOUND", "no escrowed master key for this account");
  Reply reply = Reply::ok({{"keys", keys}});
  for (auto& k : keys) crypto::wipe(k["master_key"].get_ref<std::string&>());
  return reply;
}

}  // namespace

void add_escrow_routes(Router& router) {
  router.get("/api/escrow/public-key", Access::Public, public_key);  // the backup escrow asks without a token
  router.post("/api/v1/escrow/master-key", Access::Account, upload);
  router.get("/api/v1/escrow/master-key/status", Access::Account, status);
  router.post("/api/v1/escrow/master-key/recover", Access::Account, recover);
  router.post("/api/v1/escrow/master-key/recover-all", Access::Account, recover_all);
}

}  // namespace cloud
