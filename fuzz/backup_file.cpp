// A ".qvx_bak" backup file of either version: the format checks, then the authenticated opening
// under the keys of the seed corpus' password and key salt (and, for version 3, cloud salt). The
// two keys are derived once, with the real derivations, before the first input; the input's own
// salt is read but not stretched again, so each input costs only the checks and the decryption.
// A wrong or damaged file is a failure, never more, and the streamed opening of the import agrees
// with the whole one on every input. The streamed opening's two blocks of 1 MiB are kept from one
// input to the next, so that an input costs what its own bytes cost.
#include <algorithm>
#include <cstdlib>

#include "commands/backup/backup_file.hpp"
#include "fuzz_support.hpp"

namespace backup = corvalen::backup;
namespace fz = corvalen::fuzz;

namespace {

struct SeedKeys {
  corvalen::crypto::Key32 v2;
  corvalen::crypto::Key32 v3;
};

const SeedKeys& seed_keys() {
  static const SeedKeys keys = [] {
    auto v2 = backup::derive_backup_key_v2(fz::kBackupPassword, fz::fixed_backup_salt());
    auto v3 = backup::derive_backup_key_v3(fz::kBackupPassword, fz::fixed_backup_salt(), fz::fixed_key());
    if (!v2 || !v3) std::abort();
    return SeedKeys{*v2, *v3};
  }();
  return keys;
}

}  // namespace

// The two derivations take seconds under the sanitizers (tens of them on a busy machine): done
// before the first input, they do not count against its time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)seed_keys();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = fz::as_bytes(data, size);
  const auto& keys = seed_keys();
  (void)backup::read_backup_header(file, false);
  auto header = backup::read_backup_header(file, true);
  if (!header) return 0;
  if (header->salt.size() != backup::kSaltSize || header->nonce.size() != corvalen::crypto::kAeadNonceSize ||
      header->sealed.data() != data + backup::kCiphertextOffset)
    std::abort();
  const auto& key = header->version == backup::kVersionCloudSalt ? keys.v3 : keys.v2;
  auto plain = backup::open_backup_with_key(*header, key);
  if (plain && plain->size() + corvalen::crypto::kAeadTagSize != header->sealed.size()) std::abort();

  // The streamed opening, reading the sealed bytes in pieces whose sizes the input's first byte
  // picks, comes to the same outcome and the same plaintext.
  auto sealed = header->sealed;
  const std::size_t piece = 1 + (size > 0 ? data[0] % 61 : 0);
  std::size_t at = 0;
  static corvalen::crypto::Bytes streamed;  // kept across inputs, as the opening's blocks are
  static backup::StreamBuffers buffers;
  streamed.clear();
  auto opened = backup::open_backup_streamed(
      *header, key,
      [&](std::span<std::uint8_t> buffer) -> corvalen::AppResult<std::size_t> {
        const std::size_t n = std::min({piece, buffer.size(), sealed.size() - at});
        std::copy_n(sealed.data() + at, n, buffer.data());
        at += n;
        return n;
      },
      [&](corvalen::crypto::ByteView out) -> corvalen::AppResult<void> {
        streamed.insert(streamed.end(), out.begin(), out.end());
        return {};
      },
      buffers);
  if (opened.has_value() != plain.has_value()) std::abort();
  if (plain && (*opened != plain->size() || streamed != *plain)) std::abort();
  if (!plain && opened.error().to_string() != plain.error().to_string()) std::abort();
  return 0;
}
