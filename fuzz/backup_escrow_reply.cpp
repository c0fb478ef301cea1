// The cloud's reply to the backup's password escrow (POST /api/escrow/escrow): the first byte of
// the input picks the status (200, 201, 400, 403, 500, 502), the rest is the body. The key request
// before it gets a real public key, so that the password reaches the upload. A receipt is handed
// back only for a 2xx reply with a usable escrow id (a non-empty line without control characters:
// it becomes a line of the credential file), and then carries that id, the key's fingerprint and
// the backup's digest.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/backup/backup.hpp"
#include "fuzz_support.hpp"
#include "utils/json_text.hpp"

namespace crypto = corvalen::crypto;
namespace fuzz = corvalen::fuzz;

namespace {

constexpr int kStatuses[] = {200, 201, 400, 403, 500, 502};

struct Fixture {
  std::string key_reply;
  int status = 200;
  std::string body;
  std::unique_ptr<fuzz::LoopbackCloud> cloud;
};

Fixture& fixture() {
  static auto* f = [] {
    auto* x = new Fixture;
    auto pair = crypto::rsa_generate(2048);
    if (!pair) std::abort();
    x->key_reply = nlohmann::json{{"public_key", pair->public_pem}, {"fingerprint", "fp-1"}}.dump();
    x->cloud = std::make_unique<fuzz::LoopbackCloud>([x](std::string_view method, std::string_view path,
                                                         std::string_view) {
      if (method == "GET" && path == "/api/escrow/public-key") return fuzz::LoopbackCloud::Answer{200, x->key_reply};
      if (method == "POST" && path == "/api/escrow/escrow") return fuzz::LoopbackCloud::Answer{x->status, x->body};
      return fuzz::LoopbackCloud::Answer{};
    });
    return x;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& f = fixture();
  f.status = kStatuses[data[0] % std::size(kStatuses)];
  f.body = std::string(fuzz::as_text(data + 1, size - 1));
  const std::uint8_t backup_bytes[] = {1, 2, 3, 4};
  auto receipt = corvalen::backup::escrow_backup_password("fuzz-backup-password",
                                                          crypto::ByteView(backup_bytes, sizeof backup_bytes));
  if (!receipt) {
    if (receipt.error().empty()) std::abort();
    return 0;
  }
  if (f.status / 100 != 2 || receipt->fingerprint != "fp-1" || receipt->digest.empty()) std::abort();
  // The id is written as a line of the escrow credential file and read back from it.
  if (receipt->escrow_id.empty() || !fuzz::is_one_line(receipt->escrow_id)) std::abort();
  auto body = corvalen::json_text::parse_or_discarded(f.body);
  if (!body.is_object() || body.value("escrow_id", std::string()) != receipt->escrow_id) std::abort();
  return 0;
}
