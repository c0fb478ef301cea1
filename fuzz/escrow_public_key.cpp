// The cloud's escrow public key: the reply of GET /api/escrow/public-key read by the backup's
// password escrow and by the master key's escrow upload, whose "public_key" PEM goes to OpenSSL
// for the RSA-OAEP encryption, and the same text (the reply's "public_key" when it has one, else the
// whole input) read as a PEM key directly, for its fingerprint and an encryption. The loopback
// cloud answers the key request with the input and accepts the escrow uploads. An escrow that
// succeeds hands back the reply's fingerprint (one line without control characters: it is written
// into the credential file) and a key the text really is.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/backup/backup.hpp"
#include "commands/db_lifecycle/escrow_upload.hpp"
#include "fuzz_support.hpp"
#include "utils/json_text.hpp"

namespace crypto = corvalen::crypto;
namespace fuzz = corvalen::fuzz;

namespace {

std::string& key_reply() {
  static std::string reply;
  return reply;
}

fuzz::LoopbackCloud& cloud() {
  static auto* c = new fuzz::LoopbackCloud([](std::string_view method, std::string_view path, std::string_view) {
    if (method == "GET" && path == "/api/escrow/public-key") return fuzz::LoopbackCloud::Answer{200, key_reply()};
    if (method == "POST" && path == "/api/escrow/escrow")
      return fuzz::LoopbackCloud::Answer{200, R"({"escrow_id":"escrow-1"})"};
    if (method == "POST" && path == "/api/v1/escrow/master-key") return fuzz::LoopbackCloud::Answer{200, "{}"};
    return fuzz::LoopbackCloud::Answer{};
  });
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  auto& c = cloud();
  key_reply() = text;

  auto reply = corvalen::json_text::parse_or_discarded(text);
  const bool has_pem = reply.is_object() && reply.contains("public_key") && reply["public_key"].is_string();
  const std::string pem = has_pem ? reply["public_key"].get<std::string>() : text;
  const std::string password = "fuzz-backup-password";
  auto sealed = crypto::rsa_oaep_sha256_encrypt(pem, crypto::as_bytes(password));
  auto fingerprint = crypto::public_key_fingerprint(pem);
  if (sealed && !fingerprint) std::abort();  // a key that encrypts has a fingerprint

  const std::uint8_t backup_bytes[] = {1, 2, 3, 4};
  auto receipt = corvalen::backup::escrow_backup_password(password, crypto::ByteView(backup_bytes, sizeof backup_bytes));
  if (receipt) {
    if (!has_pem || !sealed || receipt->escrow_id != "escrow-1") std::abort();
    if (!reply.contains("fingerprint") || receipt->fingerprint != reply["fingerprint"].get<std::string>()) std::abort();
    // The fingerprint is written as a line of the escrow credential file.
    if (!fuzz::is_one_line(receipt->fingerprint)) std::abort();
  }
  auto uploaded = corvalen::upload_master_key_to_escrow(c.base_url(), "fuzz-token", std::string(fuzz::kDeviceId),
                                                        fuzz::fixed_key(), fuzz::kAccountId);
  if (uploaded && (!has_pem || !sealed)) std::abort();
  return 0;
}
