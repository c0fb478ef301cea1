// The installation's device-id file ("$XDG_CONFIG_HOME/com.vantlor.engine/device_id"), read by a
// fresh DeviceIdentity for each input (its cache is per instance). Whatever the file holds, the id
// handed out is a non-empty UTF-8 line without control characters (it goes into the X-Device-Id
// header of cloud requests and into the key custody), and the file holds it afterwards.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "commands/cloud_salt/device_id.hpp"
#include "fuzz_support.hpp"
#include "platform/credential_store.hpp"
#include "platform/paths.hpp"
#include "utils/crypto.hpp"
#include "utils/text.hpp"

namespace fuzz = corvalen::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemoryFile file("device_id_file", std::string(corvalen::platform::kAppIdentifier) + "/device_id");
  static auto* store = new corvalen::platform::FileCredentialStore(fuzz::scratch_folder() / "device-id-store.json");
  file.rewrite(data, size);
  corvalen::DeviceIdentity identity(
      []() -> std::expected<std::filesystem::path, std::string> { return file.folder(); },
      []() -> corvalen::platform::CredentialStore& { return *store; });
  auto id = identity.device_id_or_create();
  if (!id || id->empty() || !corvalen::crypto::is_valid_utf8(*id) || !fuzz::is_one_line(*id)) std::abort();
  std::ifstream in(file.folder() / corvalen::platform::kAppIdentifier / "device_id", std::ios::binary);
  std::stringstream held;
  held << in.rdbuf();
  if (corvalen::text::trim(held.str()) != *id) std::abort();
  return 0;
}
