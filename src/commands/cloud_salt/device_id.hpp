// The installation's device id: one text per user profile and installation, kept in the file
// "$XDG_CONFIG_HOME/com.vantlor.engine/device_id" (default ~/.config), moved there once from the
// older credential-store entry ("qvx_ai_match_device", "device_id"), or created as a UUID v4.
// DeviceIdentity is thread-safe; its cache is set once by the first success and never cleared, and
// calls that find it empty resolve one after another, so that every caller gets the same id.
// device_id_or_create() uses the process's instance; the command get_device_id hands it to the page.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "error.hpp"
#include "platform/credential_store.hpp"

namespace corvalen {
class Catalogue;

class DeviceIdentity {
 public:
  // `config_dir` gives the per-user configuration folder (platform::user_config_dir by default);
  // `store` the credential store (platform::credential_store by default).
  DeviceIdentity(std::function<std::expected<std::filesystem::path, std::string>()> config_dir = {},
                 std::function<platform::CredentialStore&()> store = {});

  // The device id, or UNKNOWN_ERROR "无法获取 APPDATA: {}" / "存储设备 ID 失败: {}". Blocking.
  AppResult<std::string> device_id_or_create();

 private:
  // Sets the cache unless it is set; the cached id.
  std::string remember(std::string id);
  std::optional<std::string> cached();
  std::function<std::expected<std::filesystem::path, std::string>()> config_dir_;
  std::function<platform::CredentialStore&()> store_;
  std::mutex resolve_mutex_;  // held while the file or the old store entry is read or written
  std::mutex mutex_;          // guards only the cache cell, never held while resolving
  std::optional<std::string> cached_;
};

// The process's device id (see DeviceIdentity::device_id_or_create).
AppResult<std::string> device_id_or_create();

// Gives the process's key custody this device id (for its device-bound backup); start-up calls it
// once, before any key is looked up.
void hand_device_id_to_key_custody();

// Registers get_device_id.
void register_device_id_commands(Catalogue& catalogue);

}  // namespace corvalen
