// Object storage for the AI services: short-lived STS credentials for one object key under a
// prefix (GET /api/oss/sts-token), and the object store itself on virtual-host addresses
// "{bucket}.{region}.{domain}": a PUT of an object's bytes that presents the security token it was
// issued for that bucket and key, and a GET that serves them back under the same token.
// Error answers follow the object store's XML form.
#include <fmt/format.h>

#include "areas/areas.hpp"
#include "utils/crypto.hpp"
#include "utils/time.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;

constexpr const char* kBucket = "corvalen-ai";
constexpr const char* kRegion = "oss-cn-hangzhou";
constexpr std::int64_t kStsLifetimeSeconds = 900;

struct Credential {
  std::int64_t account_id = 0;
  std::string bucket;
  std::string region;
  std::string object_key;
  std::int64_t expires_at = 0;
};

void oss_error(httplib::Response& res, int status, std::string_view code, std::string_view message,
               std::string_view host) {
  res.status = status;
  res.set_content(fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>{}</Code>\n  <Message>{}</Message>\n"
                              "  <RequestId>{}</RequestId>\n  <HostId>{}</HostId>\n</Error>\n",
                              code, message, corvalen::crypto::uuid_v4(), host),
                  "application/xml");
}

// A prefix is one path segment of the object store's own choosing: [a-z0-9_-]{1,64}.
bool is_valid_prefix(std::string_view p) {
  if (p.empty() || p.size() > 64) return false;
  for (char c : p) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// The file name as one key segment: separators replaced, dot names made plain.
std::string key_segment(std::string_view name) {
  std::string out(name);
  for (auto& c : out) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  if (out == "." || out == "..") out = "file";
  return out;
}

// The bucket and region named by the request's Host ("{bucket}.{region}.{domain}[:port]"); none for
// a host that names no bucket (an IP address, "localhost"), which the service paths are reached by.
std::optional<std::pair<std::string, std::string>> host_bucket(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  auto first = host.find('.');
  if (first == std::string::npos) return std::nullopt;
  auto second = host.find('.', first + 1);
  if (second == std::string::npos || second + 1 >= host.size()) return std::nullopt;
  std::string_view last = std::string_view(host).substr(host.rfind('.') + 1);
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return std::nullopt;
  return std::make_pair(host.substr(0, first), host.substr(first + 1, second - first - 1));
}

// Object paths answer only on a bucket's host; elsewhere they are unknown paths of the service.
bool on_bucket_host(const httplib::Request& req, httplib::Response& res) {
  if (host_bucket(req)) return true;
  res.status = 404;
  res.set_content(Reply::error(404, "NOT_FOUND", "no such path").body.dump(), "application/json");
  return false;
}

std::optional<Credential> find_credential(CloudState& state, const std::string& token) {
  return state.with_db([&](Connection& conn) -> std::optional<Credential> {
    auto st = conn.prepare(
        "SELECT account_id, bucket, region, object_key, expires_at FROM oss_credentials WHERE security_token = ?");
    if (!st) return std::nullopt;
    st->bind_all(token);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return Credential{st->get_int(0), st->get_text(1), st->get_text(2), st->get_text(3), st->get_int(4)};
  });
}

// The credential a request presents for its bucket and key, or the refusal already written.
std::optional<Credential> authorise(CloudState& state, const httplib::Request& req, httplib::Response& res) {
  std::string host = req.get_header_value("Host");
  if (!req.has_header("x-oss-security-token")) {
    oss_error(res, 403, "AccessDenied", "Anonymous access is forbidden for this operation.", host);
    return std::nullopt;
  }
  auto credential = find_credential(state, req.get_header_value("x-oss-security-token"));
  if (!credential) {
    oss_error(res, 403, "InvalidSecurityToken", "The security token you provided is invalid.", host);
    return std::nullopt;
  }
  if (credential->expires_at <= now_seconds()) {
    oss_error(res, 403, "SecurityTokenExpired", "The security token you provided has expired.", host);
    return std::nullopt;
  }
  auto named = host_bucket(req);
  if (!named || named->first != credential->bucket || named->second != credential->region) {
    oss_error(res, 403, "AccessDenied", "The bucket you access does not belong to this security token.", host);
    return std::nullopt;
  }
  if (req.path.size() < 2 || req.path.substr(1) != credential->object_key) {
    oss_error(res, 403, "AccessDenied", "The security token does not cover this object key.", host);
    return std::nullopt;
  }
  return credential;
}

void put_object(CloudState& state, const httplib::Request& req, httplib::Response& res) {
  if (!on_bucket_host(req, res)) return;
  if (auto fault = take_fault(state, req.path); fault && fault->status > 0) {
    res.status = fault->status;
    res.set_content(fault->body.value_or("injected fault"), "application/xml");
    return;
  }
  auto credential = authorise(state, req, res);
  if (!credential) return;
  std::string content_type = req.get_header_value("Content-Type");
  std::string acl = req.has_header("x-oss-object-acl") ? req.get_header_value("x-oss-object-acl") : "default";
  auto stored = state.with_db([&](Connection& conn) -> std::expected<void, std::string> {
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO oss_objects (bucket, object_key, account_id, content, content_type, acl, stored_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!st) return std::unexpected(st.error());
    st->bind(1, credential->bucket);
    st->bind(2, credential->object_key);
    st->bind(3, credential->account_id);
    st->bind_blob(4, req.body.data(), req.body.size());
    st->bind(5, content_type);
    st->bind(6, acl);
    st->bind(7, now_text());
    return st->run();
  });
  if (!stored) return oss_error(res, 500, "InternalError", stored.error(), req.get_header_value("Host"));
  auto digest = corvalen::crypto::sha256(corvalen::crypto::as_bytes(req.body));
  res.set_header("ETag", fmt::format("\"{}\"", corvalen::crypto::hex_encode({digest.data(), 16})));
  res.set_header("x-oss-request-id", corvalen::crypto::uuid_v4());
  res.status = 200;
}

void get_object(CloudState& state, const httplib::Request& req, httplib::Response& res) {
  if (!on_bucket_host(req, res)) return;
  auto credential = authorise(state, req, res);
  if (!credential) return;
  struct Object {
    std::string content;
    std::string content_type;
    std::string acl;
  };
  auto object = state.with_db([&](Connection& conn) -> std::optional<Object> {
    auto st = conn.prepare("SELECT content, content_type, acl FROM oss_objects WHERE bucket = ? AND object_key = ?");
    if (!st) return std::nullopt;
    st->bind_all(credential->bucket, credential->object_key);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    auto blob = st->get_blob(0);
    return Object{std::string(blob.begin(), blob.end()), st->get_text(1), st->get_text(2)};
  });
  if (!object) return oss_error(res, 404, "NoSuchKey", "The specified key does not exist.", req.get_header_value("Host"));
  res.set_header("x-oss-object-acl", object->acl);
  res.set_content(object->content, object->content_type.empty() ? "application/octet-stream" : object->content_type);
}

Reply sts_token(Call& call) {
  std::string prefix = call.request.get_param_value("prefix");
  std::string filename = call.request.get_param_value("filename");
  if (!is_valid_prefix(prefix)) return Reply::error(400, "BAD_REQUEST", "prefix must be [a-z0-9_-]{1,64}");
  if (filename.empty()) return Reply::error(400, "BAD_REQUEST", "filename is required");
  auto issued = issue_sts_credentials(call.state, call.me(), prefix, filename, kStsLifetimeSeconds);
  if (!issued) return Reply::error(500, "INTERNAL", issued.error());
  return Reply::ok(*issued);
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> issue_sts_credentials(CloudState& state, const Account& account,
                                                                        std::string_view prefix,
                                                                        std::string_view filename,
                                                                        std::int64_t ttl_seconds) {
  using namespace corvalen::crypto;
  std::string key = fmt::format("{}/{}/{}/{}", prefix, account.id, uuid_v4(), key_segment(filename));
  std::string access_key_id = "STS." + hex_encode(random_bytes(12));
  std::string secret = base64url_encode(random_bytes(24));
  std::string token = "CAIS" + base64url_encode(random_bytes(48));
  std::int64_t expires_at = now_seconds() + ttl_seconds;
  auto stored = state.with_db([&](Connection& conn) {
    return conn.execute(
        "INSERT INTO oss_credentials (security_token, account_id, access_key_id, bucket, region, object_key, "
        "expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        token, account.id, access_key_id, kBucket, kRegion, key, expires_at, now_text());
  });
  if (!stored) return std::unexpected(stored.error());
  auto expiration = std::chrono::system_clock::time_point(std::chrono::seconds(expires_at));
  return nlohmann::ordered_json{{"accessKeyId", access_key_id},
                                {"accessKeySecret", secret},
                                {"securityToken", token},
                                {"region", kRegion},
                                {"bucket", kBucket},
                                {"objectKey", key},
                                {"expiration", corvalen::timefmt::rfc3339_utc_seconds(expiration)}};
}

std::expected<nlohmann::ordered_json, std::string> describe_object(CloudState& state, const std::string& object_key) {
  return state.with_db([&](Connection& conn) -> std::expected<nlohmann::ordered_json, std::string> {
    auto st = conn.prepare(
        "SELECT bucket, object_key, account_id, content, content_type, acl FROM oss_objects WHERE object_key = ?");
    if (!st) return std::unexpected(st.error());
    st->bind_all(object_key);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected("no object " + object_key);
    auto blob = st->get_blob(3);
    return nlohmann::ordered_json{{"bucket", st->get_text(0)},
                                  {"objectKey", st->get_text(1)},
                                  {"accountId", st->get_int(2)},
                                  {"size", blob.size()},
                                  {"contentType", st->get_text(4)},
                                  {"acl", st->get_text(5)},
                                  {"contentBase64", corvalen::crypto::base64_encode(blob)}};
  });
}

void add_object_store_routes(Router& router) {
  router.get("/api/oss/sts-token", Access::Account, sts_token);
  CloudState& state = router.state();
  // Every other path is an object key; /api stays with the service routes.
  router.server().Put(R"(/((?!api/).+))", [&state](const httplib::Request& req, httplib::Response& res) {
    put_object(state, req, res);
  });
  router.server().Get(R"(/((?!api/).+))", [&state](const httplib::Request& req, httplib::Response& res) {
    get_object(state, req, res);
  });
}

}  // namespace cloud
