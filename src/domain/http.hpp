// What every cloud call of the core shares: the cloud base address (CLOUD_PROXY_URL or the built-in
// endpoint), the process-wide client `http_client`, the reader of a failure body's error code, the
// trailing-slash rule and the retry routine with doubling waits. The per-call requests, replies and
// messages live with their callers. Everything here is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/http_client.hpp"
#include "runtime/worker_pool.hpp"
#include "utils/log.hpp"

namespace corvalen {

// The built-in cloud origin (scheme and host, no trailing "/"), used when nothing else is configured.
inline constexpr std::string_view kDefaultCloudEndpoint = "https://api.vantlor.com";

// CLOUD_PROXY_URL exactly as set (an empty value included), else the default endpoint. The
// environment is read on every call. Never fails.
std::string cloud_base_url();

// The process-wide client of the core's own cloud calls, built once on first use. Its overall limit
// of 120 s per request (replaced by a request's own) keeps every call bounded.
http::Client& http_client();

// The text member "code" at the top of a JSON failure body; none for anything else.
std::optional<std::string> cloud_error_code(std::string_view body);

// The base address with every trailing "/" removed, for the calls that strip it.
std::string without_trailing_slashes(std::string_view base);

// The "Authorization" header of a cloud call.
inline std::pair<std::string, std::string> bearer_header(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

// The per-request limits of the core's cloud calls.
inline constexpr std::chrono::seconds kIdentityTimeout{5};
inline constexpr std::chrono::seconds kCloudCallTimeout{10};

// The limit of a login's identity check: kIdentityTimeout unless set otherwise (tests shorten it to
// see a cloud that does not answer in time). Process-wide.
std::chrono::milliseconds identity_time_limit();
void set_identity_time_limit(std::chrono::milliseconds limit);

// The limits of every request to the sync relay and its key directory: a relay that accepts the
// connection and then never answers ends the request as a transport failure, so publishing and
// polling are never held up by it. Process-wide; tests shorten them.
struct RelayTimeLimits {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds overall{30'000};
};
RelayTimeLimits relay_time_limits();
void set_relay_time_limits(RelayTimeLimits limits);

// While it lives, the relay requests of the calling thread are broken off once `stop` is requested
// (a drain whose rows a manual sync takes over, or whose task is stopped). Scopes nest: the
// innermost one counts, and its end restores the one around it.
class RelayStopScope {
 public:
  explicit RelayStopScope(std::stop_token stop);
  ~RelayStopScope();
  RelayStopScope(const RelayStopScope&) = delete;
  RelayStopScope& operator=(const RelayStopScope&) = delete;

 private:
  std::stop_token outer_;
};

// One request to the relay: `method` on the cloud base address followed by `path`, with the current
// bearer token, a JSON body when `json_body` is not empty, the relay limits and the calling thread's
// RelayStopScope; sent on `http_client()`. The base address and the token are read afresh on every
// call.
std::expected<http::Response, http::TransportError> send_relay_request(std::string_view method, std::string_view path,
                                                                       std::string json_body = {});

// What answers the relay requests of the process in place of the network, when installed: the fuzz
// harnesses serve the relay and its key directory from memory, so that each input costs no
// loopback round trip. Installed before the first relay request and kept for the life of the
// process (it is read without a lock); none, the default, sends them over HTTP.
using RelayAnswerer = std::function<std::expected<http::Response, http::TransportError>(
    std::string_view method, std::string_view path, std::string_view json_body)>;
void answer_relay_in_process(RelayAnswerer answerer);

// Runs `operation` (returning std::expected<T, std::string>) up to `max_attempts` times, waiting 1, 2,
// 4 ... seconds between attempts and logging each retry; the last attempt's result is returned.
template <typename Operation>
auto retry_with_backoff(std::string_view name, std::uint32_t max_attempts, Operation&& operation)
    -> decltype(operation()) {
  for (std::uint32_t k = 0;; ++k) {
    auto result = operation();
    if (result || k + 1 >= max_attempts) return result;
    std::uint64_t wait = std::uint64_t{1} << k;
    log::warn("corvalen::domain::http", "[Sync] {} attempt {}/{} failed. Retrying in {}s...", name, k + 1,
              max_attempts, wait);
    // A runtime pause: it lends a pool worker back, and ends an owned task's retries at its logout.
    if (!runtime::pause(std::chrono::seconds(wait))) return result;
  }
}

}  // namespace corvalen
