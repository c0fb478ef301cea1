/*
 * Builds the cloud's device requests, sends them over the shared HTTP client and turns the JSON
 * replies into typed records, which the to_json functions write out again for the page.
 * Registration gathers the device id and a public key text before it posts; when the cloud answers
 * that the device limit is reached, it calls the listing request itself and still succeeds.
 * Parsing failures travel as plain texts until the request functions wrap them in an HTTP
 * AppError.
 */
#include "commands/cloud_salt/devices.hpp"

#include <fmt/format.h>

#include "commands/cloud_salt/device_id.hpp"
#include "commands/text_bounds.hpp"
#include "domain/http.hpp"
#include "domain/identity.hpp"
#include "sync/key_manager.hpp"
#include "utils/crypto.hpp"
#include "utils/http_client.hpp"
#include "models/json_reader.hpp"

namespace corvalen {
namespace {

using ojson = nlohmann::ordered_json;

ojson text_or_null(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// Records only the first failure in error and hands the result through, so a reader can fetch its
// fields in a row and test once. If deviceId and revoked are both malformed, the deviceId text is
// reported because it was read first. Dereference the results only after error has proved empty.
template <typename T>
std::expected<T, std::string> take(std::expected<T, std::string> v, std::string& error) {
  if (!v && error.empty()) error = v.error();
  return v;
}

std::expected<DeviceSummary, std::string> read_summary(const nlohmann::json& value) {
  auto r = models::json_reader::Record::of(value, "struct DeviceSummary");
  if (!r) return std::unexpected(r.error());
  std::string error;
  auto id = take(r->text({"deviceId", "device_id"}), error);
  auto name = take(r->optional_text({"deviceName", "device_name"}), error);
  auto platform = take(r->optional_text({"platform"}), error);
  auto revoked = take(r->optional_boolean({"revoked"}), error);
  auto seen = take(r->optional_text({"lastSeenAt", "last_seen_at"}), error);
  auto created = take(r->optional_text({"created"}), error);
  if (!error.empty()) return std::unexpected(error);
  // The values follow the declaration order of DeviceSummary; several neighbours share the type
  // optional text, so a swap would compile unnoticed.
  return DeviceSummary{*id, *name, *platform, *revoked, *seen, *created};
}

// One unreadable item fails the whole list; an empty array gives an empty vector.
std::expected<std::vector<DeviceSummary>, std::string> read_summaries(const nlohmann::json& list) {
  if (!list.is_array()) return std::unexpected(models::json_reader::invalid_type(list, "a sequence"));
  std::vector<DeviceSummary> out;
  for (const auto& item : list) {
    auto d = read_summary(item);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

// "ed25519:" and the account's identity public key in Base64, or the device id when no identity
// key of a confirmed account can be had.
std::string registration_public_key(const std::string& device_id) {
  const std::string prefix = "ed25519:";
  // Each early return puts the device id behind the prefix, so a missing key does not stop the
  // registration. An account id of 0 or below counts as none, so keys are loaded only for a
  // positive id with a verified role.
  if (!current_verified_role()) return prefix + device_id;
  auto account = current_matcher_db_id();
  if (!account || *account < 1) return prefix + device_id;
  auto keys = sync::load_identity_keypair(*account);
  if (!keys) return prefix + device_id;
  return prefix + crypto::base64_encode(keys->public_key);
}

}  // namespace

ojson DeviceSummary::to_json() const {
  ojson j;
  j["deviceId"] = device_id;
  j["deviceName"] = text_or_null(device_name);
  j["platform"] = text_or_null(platform);
  j["revoked"] = revoked ? ojson(*revoked) : ojson(nullptr);
  j["lastSeenAt"] = text_or_null(last_seen_at);
  j["created"] = text_or_null(created);
  return j;
}

ojson DeviceRegistration::to_json() const {
  ojson j;
  j["deviceId"] = device_id;
  j["deviceName"] = text_or_null(device_name);
  j["created"] = text_or_null(created);
  if (device_limit_reached) j["deviceLimitReached"] = *device_limit_reached;
  if (devices) {
    // Set to an array before the loop, because an empty list would otherwise leave the member
    // null. The page sees [] for an empty list and no key for an unset one.
    j["devices"] = ojson::array();
    for (const auto& d : *devices) j["devices"].push_back(d.to_json());
  }
  return j;
}

// nlohmann finds these by argument-dependent lookup; they let reply_with convert a registration,
// or a vector of summaries, into ReplyJson.
void to_json(ojson& j, const DeviceSummary& d) { j = d.to_json(); }
void to_json(ojson& j, const DeviceRegistration& r) { j = r.to_json(); }

std::expected<DeviceRegistration, std::string> parse_device_registration(std::string_view body) {
  auto value = models::json_reader::parse_strict(body);
  if (!value) return std::unexpected(value.error());
  auto r = models::json_reader::Record::of(*value, "struct DeviceRegistration");
  if (!r) return std::unexpected(r.error());
  std::string error;
  auto id = take(r->text({"deviceId", "device_id"}), error);
  auto name = take(r->optional_text({"deviceName", "device_name"}), error);
  auto created = take(r->optional_text({"created"}), error);
  auto limit = take(r->optional_boolean({"deviceLimitReached", "device_limit_reached"}), error);
  auto list = take(r->member({"devices"}), error);
  if (!error.empty()) return std::unexpected(error);
  DeviceRegistration out{*id, *name, *created, *limit, std::nullopt};
  // The outer result was checked through error; the inner one tells whether the key was there. A
  // missing or null devices leaves the field unset, while [] sets an empty vector.
  if (*list && !(*list)->is_null()) {
    auto devices = read_summaries(**list);
    if (!devices) return std::unexpected(devices.error());
    out.devices = std::move(*devices);
  }
  return out;
}

std::expected<std::vector<DeviceSummary>, std::string> parse_devices_response(std::string_view body) {
  auto value = models::json_reader::parse_strict(body);
  if (!value) return std::unexpected(value.error());
  auto r = models::json_reader::Record::of(*value, "struct DevicesResponse");
  if (!r) return std::unexpected(r.error());
  auto list = r->member({"devices"});
  if (!list) return std::unexpected(list.error());
  // Here the key is required, unlike in a registration reply; a null devices fails too, in
  // read_summaries, because it is no array.
  if (!*list) return std::unexpected(std::string("missing field `devices`"));
  return read_summaries(**list);
}

AppResult<DeviceRegistration> register_device_request(const std::string& api_base_url, const std::string& auth_token,
                                                      const std::optional<std::string>& platform) {
  // The cloud keeps the platform and the name made of it for every listing of the account's devices.
  if (auto refusal = text_bounds::first_too_long({{"平台", platform, text_bounds::kShortChars}})) return fail(*refusal);
  auto device_id = device_id_or_create();
  if (!device_id) return fail(device_id.error());
  ojson body;
  body["device_id"] = *device_id;
  // Without a platform the name is "Desktop 设备" and the platform "desktop"; with "linux" they are
  // "linux 设备" and "linux".
  body["device_name"] = fmt::format("{} 设备", platform.value_or("Desktop"));
  body["platform"] = platform.value_or("desktop");
  body["public_key"] = registration_public_key(*device_id);

  http::Request request{"POST", without_trailing_slashes(api_base_url) + "/api/v1/auth/register-device",
                        {bearer_header(auth_token), {"Content-Type", "application/json"}}, body.dump(),
                        kCloudCallTimeout};
  auto response = http::shared_http_client().send(request);
  if (!response) return fail(AppError::http("注册设备请求失败: " + response.error().message));
  if (response->ok()) {
    auto reply = parse_device_registration(response->body);
    if (!reply) return fail(AppError::http("解析注册设备响应失败: " + reply.error()));
    return std::move(*reply);
  }
  if (response->status == 403 && cloud_error_code(response->body) == "DEVICE_LIMIT_REACHED") {
    // The caller gets a success here and must look at device_limit_reached to tell it from a
    // completed registration.
    DeviceRegistration limited{*device_id, std::nullopt, std::nullopt, true, std::nullopt};
    // A failed listing is ignored and devices stays unset, so the limit is still reported. This
    // second request has its own timeout, which adds to the command's longest wait.
    if (auto list = list_devices_request(api_base_url, auth_token)) limited.devices = std::move(*list);
    return limited;
  }
  return fail(AppError::http(fmt::format("注册设备失败 (HTTP {}): {}", response->status, response->body)));
}

AppResult<std::vector<DeviceSummary>> list_devices_request(const std::string& api_base_url,
                                                           const std::string& auth_token) {
  http::Request request{"GET", without_trailing_slashes(api_base_url) + "/api/v1/auth/devices",
                        {bearer_header(auth_token)}, "", kCloudCallTimeout};
  auto response = http::shared_http_client().send(request);
  if (!response) return fail(AppError::http("获取设备列表请求失败: " + response.error().message));
  if (!response->ok())
    return fail(AppError::http(fmt::format("获取设备列表失败 (HTTP {}): {}", response->status, response->body)));
  auto devices = parse_devices_response(response->body);
  if (!devices) return fail(AppError::http("解析设备列表响应失败: " + devices.error()));
  return std::move(*devices);
}

// Both commands wait on the network, so they are tasks; add would throw if either were registered
// as Inline.
void register_device_commands(Catalogue& catalogue) {
  catalogue.add("register_device", CommandKind::Task, [](CommandCall& call) {
    auto base = call.args.required<std::string>("apiBaseUrl");
    auto token = call.args.required<std::string>("authToken");
    auto platform = call.args.optional<std::string>("platform");
    return reply_with(register_device_request(base, token, platform));
  });
  catalogue.add("list_devices", CommandKind::Task, [](CommandCall& call) {
    auto base = call.args.required<std::string>("apiBaseUrl");
    auto token = call.args.required<std::string>("authToken");
    return reply_with(list_devices_request(base, token));
  });
}

}  // namespace corvalen
