/*
 * Holds the process-wide settings of the cloud calls and sends requests to the relay.
 * send_relay_request brings them together: it takes the base address, token, time limits and the
 * thread's stop token, then sends through the shared client, unless an in-process answerer is
 * installed. The address cache, the limits and the client are created on first use. The settings
 * are guarded by locks or an atomic, while the answerer is a plain object that must be installed
 * before requests begin.
 */
#include "domain/http.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "domain/identity.hpp"
#include "utils/crypto.hpp"
#include "utils/json_text.hpp"

namespace corvalen {
namespace {

// `resolved` is valid only for the environment reading stored in `env_value`; the two are written
// together under the exclusive lock.
struct BaseUrlCache {
  std::shared_mutex mutex;
  std::optional<std::string> env_value;
  std::optional<std::string> resolved;
};

BaseUrlCache& base_url_cache() {
  static BaseUrlCache cache;
  return cache;
}

struct RelayLimitsHolder {
  std::mutex mutex;
  RelayTimeLimits limits;
};

RelayLimitsHolder& relay_limits_holder() {
  static RelayLimitsHolder holder;
  return holder;
}

RelayAnswerer& relay_answerer() {
  static RelayAnswerer answerer;
  return answerer;
}

}  // namespace

void answer_relay_in_process(RelayAnswerer answerer) { relay_answerer() = std::move(answerer); }

std::string cloud_base_url() {
  std::optional<std::string> env;
  // A value that is not valid text counts as unset.
  if (const char* v = std::getenv("CLOUD_PROXY_URL"); v && crypto::is_valid_utf8(v)) env = v;
  auto& cache = base_url_cache();
  {
    std::shared_lock lock(cache.mutex);
    // Testing `resolved` first matters: before the first fill, an unset variable would already
    // equal the empty `env_value`.
    if (cache.resolved && cache.env_value == env) return *cache.resolved;
  }
  // A variable set to empty text still counts as set and gives an empty address, not the default.
  std::string resolved = env ? *env : std::string(kDefaultCloudEndpoint);
  // The shared lock ended with the block above; asking for exclusive ownership while still holding
  // it would deadlock. Two threads may both get here, and each returns the value it worked out
  // itself.
  std::unique_lock lock(cache.mutex);
  cache.env_value = env;
  cache.resolved = resolved;
  return resolved;
}

http::Client& http_client() {
  static http::Client client(http::ClientOptions{std::chrono::milliseconds(120'000)});
  return client;
}

namespace {
std::atomic<std::chrono::milliseconds::rep> identity_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kIdentityTimeout).count()};
}  // namespace

std::chrono::milliseconds identity_time_limit() { return std::chrono::milliseconds(identity_limit_ms.load()); }

void set_identity_time_limit(std::chrono::milliseconds limit) { identity_limit_ms.store(limit.count()); }

// Returns a copy made under the lock, so both limits come from the same set_relay_time_limits
// call.
RelayTimeLimits relay_time_limits() {
  auto& h = relay_limits_holder();
  std::lock_guard lock(h.mutex);
  return h.limits;
}

void set_relay_time_limits(RelayTimeLimits limits) {
  auto& h = relay_limits_holder();
  std::lock_guard lock(h.mutex);
  h.limits = limits;
}

namespace {

// One token per thread; the default one can never signal a stop, so requests outside a scope run
// to their own limits.
thread_local std::stop_token relay_stop;

}  // namespace

// Installs the new token and keeps the previous one. With scope B inside A, B's end brings back
// A's token, so scopes must end in reverse order on the thread that created them.
RelayStopScope::RelayStopScope(std::stop_token stop) : outer_(std::exchange(relay_stop, std::move(stop))) {}

RelayStopScope::~RelayStopScope() { relay_stop = std::move(outer_); }

std::expected<http::Response, http::TransportError> send_relay_request(std::string_view method, std::string_view path,
                                                                       std::string json_body) {
  // An installed answerer takes over before the address, token, limits or stop token are looked
  // at.
  if (const auto& answer = relay_answerer()) return answer(method, path, json_body);
  auto limits = relay_time_limits();
  http::Request request;
  request.method = std::string(method);
  request.url = cloud_base_url() + std::string(path);
  request.headers.push_back(bearer_header(current_jwt_token()));
  // The emptiness test has to precede the move of `json_body` into the request.
  if (!json_body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(json_body);
  request.timeout = limits.overall;
  request.connect_timeout = limits.connect;
  request.stop = relay_stop;
  return http_client().send(request);
}

std::optional<std::string> cloud_error_code(std::string_view body) {
  auto j = json_text::parse_or_discarded(body);
  // Malformed text ends here too, since a discarded parse result is not an object. {"code":"X"}
  // gives X, while {"code":42} gives none.
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("code");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "a//" becomes "a", and a text made only of slashes becomes empty.
std::string without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

}  // namespace corvalen
