// Registering this installation with the cloud and listing the account's devices, within the
// account's device limit: a registration refused for the limit answers with the device list
// instead of failing. Both take the page's base address and token. Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/catalogue.hpp"
#include "error.hpp"

namespace corvalen {

struct DeviceSummary {
  std::string device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> platform;
  std::optional<bool> revoked;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> created;
  nlohmann::ordered_json to_json() const;
};

struct DeviceRegistration {
  std::string device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> created;
  std::optional<bool> device_limit_reached;         // left out when none
  std::optional<std::vector<DeviceSummary>> devices;  // left out when none
  nlohmann::ordered_json to_json() const;
};

void to_json(nlohmann::ordered_json& j, const DeviceSummary& d);
void to_json(nlohmann::ordered_json& j, const DeviceRegistration& r);

// The readers of the cloud's replies (camelCase or snake_case keys, one spelling per field).
std::expected<DeviceRegistration, std::string> parse_device_registration(std::string_view body);
std::expected<std::vector<DeviceSummary>, std::string> parse_devices_response(std::string_view body);

// POST {base}/api/v1/auth/register-device with this device's id, name, platform and public key.
AppResult<DeviceRegistration> register_device_request(const std::string& api_base_url, const std::string& auth_token,
                                                      const std::optional<std::string>& platform);
// GET {base}/api/v1/auth/devices.
AppResult<std::vector<DeviceSummary>> list_devices_request(const std::string& api_base_url,
                                                           const std::string& auth_token);

// register_device, list_devices.
void register_device_commands(Catalogue& catalogue);

}  // namespace corvalen
