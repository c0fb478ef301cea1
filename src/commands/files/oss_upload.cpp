/*
 * Uploads one local file to an object store with short-lived credentials fetched from the
 * application's own server. upload_file_to_oss reads the file, asks for the credentials, builds
 * the target address from them and sends a single PUT. The store's scheme, domain and port come
 * from the environment or a default, while bucket, region and object key come from the server's
 * answer. These parts are checked before they enter a URL or header, so a malformed answer stops
 * the upload before the file is sent.
 */
#include "commands/files/oss_upload.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "commands/catalogue.hpp"
#include "commands/files/file_names.hpp"
#include "platform/chosen_file.hpp"
#include "utils/http_client.hpp"
#include "models/json_reader.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

using json = nlohmann::json;

// The whole file is held in memory for the one PUT; larger files are refused before reading.
constexpr std::uint64_t kMaxUploadBytes = 1024ull * 1024 * 1024;

// The order must match the members of StsCredentials as from_texts fills them, and it is also the
// order expected in the array form of the answer.
constexpr const char* kFieldNames[] = {"accessKeyId", "accessKeySecret", "securityToken",
                                       "region",      "bucket",          "objectKey"};

// Header values must not carry line breaks or other controls that would start a header of their own.
bool is_header_safe(std::string_view v) {
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fail
  // the `< 0x20` test, refusing UTF-8 text. Tab is refused along with the other controls.
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::expected<StsCredentials, std::string> from_texts(const std::string (&v)[6]) {
  return StsCredentials{v[0], v[1], v[2], v[3], v[4], v[5]};
}

}  // namespace

// Accepts the credentials either as an object with named keys or as an array of six strings in
// kFieldNames order. Both forms fill the same `texts` array, and the first bad element or field
// ends the parse with its message.
std::expected<StsCredentials, std::string> parse_sts_credentials(std::string_view body) {
  auto value = models::json_reader::parse_strict(body);
  if (!value) return std::unexpected(value.error());
  std::string texts[6];
  if (value->is_array()) {
    // The length must be exactly six, which also makes the indexing below valid.
    if (value->size() != 6)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct StsCredentials with 6 elements", value->size()));
    for (std::size_t i = 0; i < 6; ++i) {
      if (!(*value)[i].is_string()) return std::unexpected(models::json_reader::invalid_type((*value)[i], "a string"));
      texts[i] = (*value)[i].get<std::string>();
    }
    return from_texts(texts);
  }
  auto record = models::json_reader::Record::of(*value, "struct StsCredentials");
  if (!record) return std::unexpected(record.error());
  for (std::size_t i = 0; i < 6; ++i) {
    auto t = record->text({kFieldNames[i]});
    if (!t) return std::unexpected(t.error());
    texts[i] = std::move(*t);
  }
  return from_texts(texts);
}

// Accepts 1 to 63 lower-case letters, digits and hyphens, with no hyphen at either end. Dots,
// slashes, colons and "@" fail, so an accepted text cannot add a host level, port or path to a
// URL. Upper case fails too, so callers must lower it first.
bool is_dns_label(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. With `keep` set to
// "/", "a b/é" gives "a%20b/%C3%A9"; with `keep` empty the slash would become "%2F".
std::string percent_encode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits choose the first digit and the low four the second: 0x20 gives "2" and
      // "0".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::expected<ObjectStoreEndpoint, std::string> parse_object_store_endpoint(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("对象存储地址无效 `{}`: {}", text, why));
  };
  ObjectStoreEndpoint e;
  std::string_view rest = text;
  if (rest.starts_with("https://")) {
    e.scheme = "https";
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    e.scheme = "http";
    rest.remove_prefix(7);
  } else {
    return refuse("scheme must be https or http");
  }
  // Only one trailing slash is dropped; a longer path stays in the text and fails the port or
  // label check below.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    std::string_view digits = rest.substr(colon + 1);
    int port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars stops at the first non-digit, so the end pointer must be compared as well: "80a"
    // parses as 80 but is refused. Zero and negative numbers fall to the range check.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535)
      return refuse("invalid port");
    e.port = port;
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return refuse("no domain");
  // Checks each label between dots. An empty one is refused, so "a..b" and a trailing dot as in
  // "a." both fail.
  for (std::size_t start = 0;;) {
    auto dot = rest.find('.', start);
    if (!is_dns_label(rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return refuse("the domain must be dot-separated labels of [a-z0-9-]");
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  e.domain = std::string(rest);
  return e;
}

// Derives the store's address from the cloud server's URL, keeping scheme and port but dropping
// path, query and fragment. An unusable URL gives none instead of an error, which lets
// object_store_endpoint go on to its default.
std::optional<ObjectStoreEndpoint> object_store_endpoint_of_cloud(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, scheme_end);
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // An authority with user information is refused, since its colon and "@" would confuse the split
  // into host and port.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  // An IPv6 literal holds colons of its own, so the port is sought only after the closing bracket:
  // "[::1]:8080" splits into "[::1]" and "8080".
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // A bucket host is a name under the domain; an IP literal has no names under it, and the
  // stand-in serves its buckets as "{bucket}.{region}.localhost".
  bool ip_literal = host.starts_with('[') ||
                    (!host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos);
  std::string domain = ip_literal ? std::string("localhost") : text::to_lower(host);
  std::string text = fmt::format("{}://{}{}{}", text::to_lower(scheme), domain, port.empty() ? "" : ":", port);
  auto parsed = parse_object_store_endpoint(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The dedicated variable wins, then the cloud URL, then the default. A dedicated value that does
// not parse is returned as an error, not skipped, while an unusable cloud URL is passed over.
// Empty variables count as unset.
std::expected<ObjectStoreEndpoint, std::string> object_store_endpoint() {
  if (const char* v = std::getenv(kObjectStoreEndpointVariable); v && *v) return parse_object_store_endpoint(v);
  if (const char* cloud = std::getenv("CLOUD_PROXY_URL"); cloud && *cloud) {
    if (auto e = object_store_endpoint_of_cloud(cloud)) return *e;
  }
  return parse_object_store_endpoint(kDefaultObjectStoreEndpoint);
}

std::expected<std::string, std::string> object_upload_url(const ObjectStoreEndpoint& endpoint,
                                                          const StsCredentials& c) {
  // Bucket and region must each be a single label, so neither can bring in a slash, colon or "@"
  // that would move the request to another host.
  if (!is_dns_label(c.bucket)) return std::unexpected(fmt::format("bucket `{}` is not a DNS label of [a-z0-9-]", c.bucket));
  if (!is_dns_label(c.region)) return std::unexpected(fmt::format("region `{}` is not a DNS label of [a-z0-9-]", c.region));
  if (c.object_key.empty()) return std::unexpected(std::string("objectKey is empty"));
  std::string host = fmt::format("{}.{}.{}", c.bucket, c.region, endpoint.domain);
  if (!host.ends_with("." + endpoint.domain))
    return std::unexpected(fmt::format("host `{}` is not under `{}`", host, endpoint.domain));
  std::string authority = endpoint.port ? fmt::format("{}:{}", host, *endpoint.port) : host;
  // Slashes in the key stay as path separators, while "?" and "#" are escaped and so cannot start
  // a query or fragment.
  return fmt::format("{}://{}/{}", endpoint.scheme, authority, percent_encode(c.object_key, "/"));
}

nlohmann::ordered_json to_json(const OssUploadResult& r) {
  nlohmann::ordered_json o;
  o["objectKey"] = r.object_key;
  o["fileName"] = r.file_name;
  o["fileSize"] = r.file_size;
  return o;
}

AppResult<OssUploadResult> upload_file_to_oss(const std::string& file_path, const std::string& jwt_token,
                                              const std::string& api_base_url) {
  // The name is taken first because the credentials request needs it; a path ending in ".." has
  // none and fails here.
  auto name = files::final_component(file_path);
  if (!name) return fail(AppError::unknown("无法获取文件名"));
  std::string file_name = text::lossy_utf8(*name);

  // Reading comes before the network calls, so an unreadable or oversized file fails without
  // credentials being requested.
  auto bytes = platform::read_chosen_text(file_path, kMaxUploadBytes);
  if (!bytes) {
    std::string why = bytes.error().fault == platform::ChosenFileFault::TooLarge
                          ? fmt::format("文件超过 {} MiB，无法整体上传", kMaxUploadBytes >> 20)
                          : bytes.error().cause(kMaxUploadBytes);
    return fail(AppError::io(fmt::format("读取文件失败 {}: {}", file_path, why)));
  }

  // The token goes into a header, so it is checked before the request is built. The message says
  // what is wrong without repeating the token.
  if (!is_header_safe(jwt_token)) return fail(AppError::http("获取 STS 凭证失败: 登录令牌含有控制字符"));
  auto& client = http::shared_http_client();
  // The file name is encoded with no kept characters, so "&", "=" or "/" in it cannot change the
  // query.
  http::Request sts_request{"GET",
                            fmt::format("{}/api/oss/sts-token?prefix=ai-tmp&filename={}", api_base_url,
                                        percent_encode(file_name)),
                            {{"Authorization", "Bearer " + jwt_token}}};
  auto sts = client.send(sts_request);
  // A transport failure and an answer with an error status are told apart: the first has only a
  // message, the second a status and a body to show.
  if (!sts) return fail(AppError::http(fmt::format("获取 STS 凭证失败: {}", sts.error().message)));
  if (!sts->ok())
    return fail(AppError::http(fmt::format("获取 STS 凭证失败 ({}): {}", http::status_text(sts->status), text::lossy_utf8(sts->body))));
  auto credentials = parse_sts_credentials(sts->body);
  if (!credentials) return fail(AppError::http(fmt::format("解析 STS 凭证失败: {}", credentials.error())));

  // Nothing is sent to the object store unless every part of its address checks out.
  auto endpoint = object_store_endpoint();
  // A bad endpoint is reported as a configuration error because it comes from the environment,
  // while a bad bucket, region or key below is reported as a fault in the server's answer.
  if (!endpoint) return fail(AppError::config(endpoint.error()));
  auto url = object_upload_url(*endpoint, *credentials);
  if (!url) return fail(AppError::http(fmt::format("解析 STS 凭证失败: {}", url.error())));
  if (!is_header_safe(credentials->security_token))
    return fail(AppError::http("解析 STS 凭证失败: securityToken 含有控制字符"));

  // The file's bytes are moved into the request, so `bytes` must not be used after this point.
  http::Request put{"PUT",
                    *url,
                    {{"x-oss-security-token", credentials->security_token},
                     {"x-oss-object-acl", "private"},
                     {"Content-Type", "application/octet-stream"}},
                    std::move(*bytes)};
  // The size is taken from the request body, the bytes handed to the PUT, so it matches what was
  // read even if the file on disk changes meanwhile.
  const std::uint64_t sent = put.body.size();
  auto uploaded = client.send(put);
  if (!uploaded) return fail(AppError::http(fmt::format("上传文件到 OSS 失败: {}", uploaded.error().message)));
  if (!uploaded->ok())
    return fail(AppError::http(fmt::format("OSS 上传失败 ({}): {}", http::status_text(uploaded->status), text::lossy_utf8(uploaded->body))));
  // Returned only after the store answered with a success status. The caller gets the server's
  // object key, which it needs to refer to the uploaded file.
  return OssUploadResult{credentials->object_key, file_name, sent};
}

void register_oss_upload_commands(Catalogue& catalogue) {
  catalogue.add("upload_file_to_oss", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto file_path = call.args.required_path("filePath");
    auto jwt_token = call.args.required<std::string>("jwtToken");
    auto api_base_url = call.args.required<std::string>("apiBaseUrl");
    // Blocks for the file read and both requests, which is why the command is registered as a task
    // and not inline.
    auto result = upload_file_to_oss(file_path, jwt_token, api_base_url);
    if (!result) return reject(result.error());
    return nlohmann::json(to_json(*result));
  });
}

}  // namespace corvalen
