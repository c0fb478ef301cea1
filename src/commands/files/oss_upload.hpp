// Uploading one local file to the object store for the AI services: temporary STS credentials
// from the cloud service for the prefix "ai-tmp", then one PUT of the file's bytes to the object
// key they name, on the object store's virtual-host address. The address is built only from
// checked parts: bucket and region are DNS labels, the host lies under the configured object-store
// domain, and the key is percent-encoded. Keeps no state; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace corvalen {

class Catalogue;

// The environment variable that names the object store's address: a scheme, the public domain
// under which "{bucket}.{region}." is put, and an optional port. Unset, the object store is taken to
// be the cloud's host when CLOUD_PROXY_URL names one (a loopback address as "localhost", since
// bucket hosts are names under it), else the built-in default.
inline constexpr const char* kObjectStoreEndpointVariable = "CORVALEN_OSS_ENDPOINT";
inline constexpr const char* kDefaultObjectStoreEndpoint = "https://oss.vantlor.com";

struct StsCredentials {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
  std::string region;
  std::string bucket;
  std::string object_key;
};

// The cloud's answer as an object (members by name, each once) or an array of the six texts.
std::expected<StsCredentials, std::string> parse_sts_credentials(std::string_view body);

struct ObjectStoreEndpoint {
  std::string scheme;  // "https" or "http"
  std::string domain;  // DNS labels, e.g. "oss.vantlor.com"
  std::optional<int> port;
};

// Reads an endpoint text; refuses anything but scheme://domain[:port][/].
std::expected<ObjectStoreEndpoint, std::string> parse_object_store_endpoint(std::string_view text);
// The configured endpoint: kObjectStoreEndpointVariable, else the one of the cloud's address in
// CLOUD_PROXY_URL (object_store_endpoint_of_cloud), else the default.
std::expected<ObjectStoreEndpoint, std::string> object_store_endpoint();
// The object store a cloud address serves: its scheme, host and port, with a loopback or other IP
// host read as "localhost"; none when the address has no usable host.
std::optional<ObjectStoreEndpoint> object_store_endpoint_of_cloud(std::string_view cloud_url);

// Whether `s` is one DNS label: 1..63 of [a-z0-9-], not starting or ending with "-".
bool is_dns_label(std::string_view s);
// Every byte outside A-Z a-z 0-9 - _ . ~ (and outside `keep`) as "%XX" with upper-case hex.
std::string percent_encode(std::string_view s, std::string_view keep = "");

// "{scheme}://{bucket}.{region}.{domain}[:port]/{encoded key}", or why the parts are refused.
std::expected<std::string, std::string> object_upload_url(const ObjectStoreEndpoint& endpoint,
                                                          const StsCredentials& credentials);

struct OssUploadResult {
  std::string object_key;
  std::string file_name;
  std::uint64_t file_size = 0;
};
nlohmann::ordered_json to_json(const OssUploadResult& r);

// The whole upload; failures are the AppError of the step (see the module's messages).
AppResult<OssUploadResult> upload_file_to_oss(const std::string& file_path, const std::string& jwt_token,
                                              const std::string& api_base_url);

void register_oss_upload_commands(Catalogue& catalogue);

}  // namespace corvalen
