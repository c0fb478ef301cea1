// The ".escrow_key" credential file that recovery reads back: every key it looks up.
#include "commands/backup/escrow_credential.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = corvalen::fuzz::as_text(data, size);
  for (std::string_view key : {"ESCROW-ID", "BACKUP-HASH", "FINGERPRINT", "", ":"})
    (void)corvalen::backup::parse_escrow_credential(text, key);
  return 0;
}
