// Serving the embedded front end, the same way for the desktop app scheme and the loopback bridge:
// path normalisation with the single-page fallback to index.html, Brotli decompression per request,
// the MIME type, and for HTML the content-security policy with a fresh script and style nonce.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/embedded.hpp"

namespace corvalen::assets {

struct AssetResponse {
  int status = 200;  // 200, or 404 when not even index.html exists
  std::string mime;
  std::string body;
  std::optional<std::string> csp;  // only for HTML
  // The build names the files under "/assets/" by their content, so a browser may keep them for
  // good; a page carries fresh nonces and is never reused. Other files say nothing.
  std::optional<std::string> cache_control;
};

// The origins the policy names that are settings: the cloud service's origin and the object-store
// wildcard host. Defaults: the origin of CLOUD_PROXY_URL (else the built-in cloud endpoint) and
// CORVALEN_OSS_DOMAIN (else the bucket hosts under the object-store endpoint the core uploads to:
// CORVALEN_OSS_ENDPOINT, else the cloud's host, else "*.oss.vantlor.com"), so that the page's own
// uploads reach the same store.
struct PolicySources {
  std::string cloud_origin;
  std::string object_store_host;
  std::vector<std::string> inline_script_hashes;  // 'sha256-...' of the scripts the shell injects
  // The cloud base address the page is to use (CLOUD_PROXY_URL); empty: the page's built-in one.
  std::string api_base;
  // The object store the page uploads to when the credentials name none: the one the core uploads
  // to ("scheme://domain[:port]").
  std::string object_store_endpoint;
};
PolicySources default_policy_sources();

// The policy's source expressions "'sha256-<Base64>'" of the scripts the shell injects into the page.
std::vector<std::string> inline_script_hashes(const std::vector<std::string_view>& scripts);

// The policy text for one HTML response with the given nonces.
std::string content_security_policy(const PolicySources& sources, std::string_view script_nonce,
                                    std::string_view style_nonce);

// The page's start script "/corvalen-init.js": it hands the shell's settings to the page before the
// page's own scripts run (window.__CORVALEN_API_BASE__ when `api_base` is set,
// window.__CORVALEN_OSS_ENDPOINT__ when `object_store_endpoint` is).
inline constexpr std::string_view kInitScriptPath = "/corvalen-init.js";
std::string init_script(const PolicySources& sources);

// Answers a request for `path` (as received: may carry a query, percent escapes, a trailing "/").
AssetResponse serve_asset(std::string_view path, const PolicySources& sources);

// Overload that looks files up in a caller-supplied table (tests use their own).
using AssetLookup = const EmbeddedAsset* (*)(std::string_view key);
AssetResponse serve_asset(std::string_view path, const PolicySources& sources, AssetLookup lookup);

// The decompressed bytes of the embedded file `key` ("/icon.png"), without any fallback; none when
// the build has no such file.
std::optional<std::string> embedded_file(std::string_view key);

// The MIME type from the file's extension, falling back to its leading bytes.
std::string mime_type_for(std::string_view path, std::string_view bytes);

// Whether the system may open `target` for the page: mail and telephone links, web addresses,
// Windows drive paths and absolute slash paths.
bool is_openable_with_system(std::string_view target);

}  // namespace corvalen::assets
