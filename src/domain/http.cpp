#include "domain/http.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "utils/crypto.hpp"

namespace corvalen {
namespace {

struct BaseUrlCache {
  std::shared_mutex mutex;
  std::optional<std::string> env_value;
  std::optional<std::string> resolved;
};

BaseUrlCache& base_url_cache() {
  static BaseUrlCache cache;
  return cache;
}

}  // namespace

std::string cloud_base_url() {
  std::optional<std::string> env;
  // A value that is not valid text counts as unset.
  if (const char* v = std::getenv("CLOUD_PROXY_URL"); v && crypto::is_valid_utf8(v)) env = v;
  auto& cache = base_url_cache();
  {
    std::shared_lock lock(cache.mutex);
    if (cache.resolved && cache.env_value == env) return *cache.resolved;
  }
  std::string resolved = env ? *env : std::string(kDefaultCloudEndpoint);
  std::unique_lock lock(cache.mutex);
  cache.env_value = env;
  cache.resolved = resolved;
  return resolved;
}

http::Client& http_client() {
  static http::Client client(http::ClientOptions{std::chrono::milliseconds(120'000)});
  return client;
}

std::optional<std::string> cloud_error_code(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("code");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

}  // namespace corvalen
