/*
 * Turns a request path into a complete response out of the compressed file table. serve_asset
 * reduces the path to a key, tries it and its variants, and decompresses the entry it finds. For
 * HTML it draws two nonces and hands the same pair to apply_nonces and content_security_policy,
 * because a browser compares the nonce on a tag with the one in the policy. default_policy_sources
 * gathers the settings into a PolicySources, which feeds both the policy and the page's start
 * script. Nothing is carried over from one request to the next.
 */
#include "assets/asset_server.hpp"

#include <brotli/decode.h>
#include <openssl/rand.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "commands/files/oss_upload.hpp"
#include "domain/http.hpp"
#include "shell/single_instance.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"

namespace corvalen::assets {
namespace {

// Decodes in a single pass, so "%41" gives "A" and "%2541" gives "%41", not "A". An escape that is
// cut short or has a non-hex digit is copied through unchanged.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

std::string random_nonce() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// original_size is the capacity given to Brotli: an entry that unpacks to more than that fails and
// gives none, one that unpacks to less is trimmed to the bytes written.
std::optional<std::string> decompress(const EmbeddedAsset& a) {
  std::string out(a.original_size, '\0');
  std::size_t out_size = out.size();
  if (BrotliDecoderDecompress(a.size, a.data, &out_size, reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return std::nullopt;
  }
  out.resize(out_size);
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Adds the nonce to every <script and <style tag of the page (and fills explicit placeholders).
std::string apply_nonces(std::string html, std::string_view script_nonce, std::string_view style_nonce) {
  auto replace_all = [&](std::string_view from, std::string_view to) {
    // Stepping by the length of the replacement keeps inserted text from being searched again.
    for (std::size_t pos = 0; (pos = html.find(from, pos)) != std::string::npos; pos += to.size()) {
      html.replace(pos, from.size(), to);
    }
  };
  replace_all("__CORVALEN_SCRIPT_NONCE__", script_nonce);
  replace_all("__CORVALEN_STYLE_NONCE__", style_nonce);
  auto tag_nonce = [&](std::string_view tag, std::string_view nonce) {
    std::string attr = fmt::format(" nonce=\"{}\"", nonce);
    for (std::size_t pos = 0; (pos = html.find(tag, pos)) != std::string::npos;) {
      std::size_t after = pos + tag.size();
      // The character after the name must end it, so "<scripts>" is not taken for "<script".
      if (after < html.size() && (html[after] == ' ' || html[after] == '>')) {
        std::size_t close = html.find('>', after);
        // A tag that already has a nonce, such as one whose placeholder was filled above, must not
        // get a second attribute.
        if (close != std::string::npos && html.substr(after, close - after).find("nonce=") == std::string::npos) {
          html.insert(after, attr);
        }
      }
      pos = after;
    }
  };
  tag_nonce("<script", script_nonce);
  tag_nonce("<style", style_nonce);
  return html;
}

std::string origin_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto path = url.find('/', scheme + 3);
  return std::string(url.substr(0, path));
}

}  // namespace

PolicySources default_policy_sources() {
  PolicySources s;
  auto base = cloud_base_url();
  s.cloud_origin = origin_of(base.empty() ? kDefaultCloudEndpoint : std::string_view(base));
  // A variable that is set but empty counts as unset, here and for CORVALEN_OSS_DOMAIN below.
  if (const char* cloud = std::getenv("CLOUD_PROXY_URL"); cloud && *cloud) {
    s.api_base = cloud;
    while (!s.api_base.empty() && s.api_base.back() == '/') s.api_base.pop_back();
  }
  s.inline_script_hashes = inline_script_hashes(injected_page_scripts());
  // A malformed endpoint setting refuses every upload of the core; the policy then names the
  // built-in store rather than nothing.
  auto e = object_store_endpoint();
  if (!e) e = parse_object_store_endpoint(kDefaultObjectStoreEndpoint);
  std::string port = e->port ? fmt::format(":{}", *e->port) : "";
  s.object_store_endpoint = fmt::format("{}://{}{}", e->scheme, e->domain, port);
  const char* oss = std::getenv("CORVALEN_OSS_DOMAIN");
  s.object_store_host = oss && *oss ? fmt::format("https://{}", oss) : fmt::format("{}://*.{}{}", e->scheme, e->domain, port);
  return s;
}

std::vector<std::string> inline_script_hashes(const std::vector<std::string_view>& scripts) {
  std::vector<std::string> out;
  for (auto script : scripts) {
    // The browser hashes the exact text of an inline script, so these must be byte for byte the
    // scripts that get injected.
    auto digest = crypto::sha256(crypto::as_bytes(script));
    out.push_back(fmt::format("'sha256-{}'", crypto::base64_encode(crypto::ByteView(digest.data(), digest.size()))));
  }
  return out;
}

std::string content_security_policy(const PolicySources& src, std::string_view script_nonce,
                                    std::string_view style_nonce) {
  std::string hashes;
  // Each hash brings its own leading space, so an empty list leaves the directive well formed.
  for (const auto& h : src.inline_script_hashes) hashes += " " + h;
  // Browsers that understand nonces ignore 'unsafe-inline' once a nonce or hash is listed; it
  // takes effect only in older ones.
  return fmt::format(
      "default-src 'self'; "
      "connect-src 'self' http://ipc.localhost http://localhost:3000 http://127.0.0.1:3000 {oss} {cloud}; "
      "script-src 'self' 'unsafe-inline' 'nonce-{sn}'{hashes}; "
      "style-src 'self' 'unsafe-inline' 'nonce-{tn}'; "
      "img-src 'self' data: {oss} asset: https:; "
      "font-src 'self' data:; "
      "media-src 'self' {oss}",
      fmt::arg("oss", src.object_store_host), fmt::arg("cloud", src.cloud_origin), fmt::arg("sn", script_nonce),
      fmt::arg("hashes", hashes), fmt::arg("tn", style_nonce));
}

std::string mime_type_for(std::string_view path, std::string_view bytes) {
  struct Ext {
    std::string_view ext, mime;
  };
  static constexpr Ext kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},       {".gif", "image/gif"},           {".ico", "image/x-icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},        {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},          {".map", "application/json"},
  };
  // The suffixes include the dot, so ".json" and ".mjs" cannot match ".js" and the table's order
  // does not matter. The comparison is case-sensitive.
  for (const auto& t : kTypes) {
    if (ends_with(path, t.ext)) return std::string(t.mime);
  }
  auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF8")) return "image/gif";
  if (starts("<!DOCTYPE html") || starts("<html")) return "text/html";
  return "application/octet-stream";
}

namespace {
// A JSON string is a valid script string; "<" is escaped so the text can never close a tag.
std::string script_string(std::string_view value) {
  std::string quoted = nlohmann::json(value).dump();
  for (std::size_t pos = 0; (pos = quoted.find('<', pos)) != std::string::npos;) quoted.replace(pos, 1, "\\u003c");
  return quoted;
}
}  // namespace

std::string init_script(const PolicySources& sources) {
  std::string script = "// Settings of the shell for this page.\n";
  if (!sources.api_base.empty()) {
    std::string quoted = script_string(sources.api_base);
    script += fmt::format("window.__CORVALEN_API_BASE__ = {};\n", quoted);
  }
  if (!sources.object_store_endpoint.empty()) {
    script += fmt::format("window.__CORVALEN_OSS_ENDPOINT__ = {};\n", script_string(sources.object_store_endpoint));
  }
  return script;
}

// None also stands for an entry that fails to decompress.
std::optional<std::string> embedded_file(std::string_view key) {
  const EmbeddedAsset* asset = find_embedded_asset(key);
  if (!asset) return std::nullopt;
  return decompress(*asset);
}

AssetResponse serve_asset(std::string_view path, const PolicySources& sources) {
  return serve_asset(path, sources, &find_embedded_asset);
}

AssetResponse serve_asset(std::string_view raw, const PolicySources& sources, AssetLookup lookup) {
  // The query is cut before decoding, so an escaped "%3F" stays part of the file name.
  std::string_view path = raw.substr(0, raw.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string key = percent_decode(path);
  // From here the key is never empty, which front() below and key.substr(1) in the log line rely
  // on.
  if (key.empty() || key == "/") key = "/index.html";
  if (key.front() != '/') key.insert(key.begin(), '/');
  if (key == kInitScriptPath) return AssetResponse{200, "text/javascript", init_script(sources), std::nullopt, std::nullopt};

  const EmbeddedAsset* asset = lookup(key);
  // "/docs/" arrives here as "/docs" and is tried as "/docs", "/docs.html" and "/docs/index.html".
  // The longer keys are temporaries, so a lookup must not return anything that points into its
  // argument.
  if (!asset) asset = lookup(key + ".html");
  if (!asset) asset = lookup(key + "/index.html");
  if (!asset) {
    log::info("corvalen::assets", "Asset `{}` not found; fallback to index.html", key.substr(1));
    // The fallback answers with status 200, so a path known only to the page's own router still
    // loads the page.
    asset = lookup("/index.html");
  }
  if (!asset) return AssetResponse{404, "text/plain", "index.html is missing from this build", std::nullopt, std::nullopt};

  auto body = decompress(*asset);
  if (!body) return AssetResponse{500, "text/plain", "corrupt embedded asset", std::nullopt, std::nullopt};

  AssetResponse r;
  // The type comes from the key that was found, not the one requested: "/docs" served from
  // "/docs.html" is HTML. It must be read before the body is moved away below.
  r.mime = mime_type_for(asset->key, *body);
  if (ends_with(asset->key, ".html")) {
    std::string script_nonce = random_nonce();
    std::string style_nonce = random_nonce();
    r.body = apply_nonces(std::move(*body), script_nonce, style_nonce);
    r.csp = content_security_policy(sources, script_nonce, style_nonce);
    r.cache_control = "no-cache";
  } else {
    r.body = std::move(*body);
    // Testing the found key matters here too: a missing "/assets/x.js" falls back to index.html
    // and gets "no-cache", not a year of caching.
    if (std::string_view(asset->key).starts_with("/assets/")) r.cache_control = "public, max-age=31536000, immutable";
  }
  return r;
}

bool is_openable_with_system(std::string_view target) {
  // A word character in the Unicode sense (RE2's \w is ASCII only): "mailto:张三@…" and "/用户/…"
  // are in the scope like their ASCII forms.
  static const RE2 kScope(
      R"(^((mailto:[\pL\pM\pN\p{Pc}]+)|(tel:[\pL\pM\pN\p{Pc}]+)|(https?://[\pL\pM\pN\p{Pc}]+)|([A-Za-z]:\\)|(\/[\pL\pM\pN\p{Pc}]+)).+)");
  // The pattern is anchored at the start only, and its final ".+" wants one more character after
  // the prefix: "/ab" and "tel:12" match, "/a" and "tel:1" do not.
  return RE2::PartialMatch(re2::StringPiece(target.data(), target.size()), kScope);
}

}  // namespace corvalen::assets
