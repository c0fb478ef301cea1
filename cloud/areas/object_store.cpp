// Object storage for the AI services and the page's uploads: short-lived STS credentials
// (GET /api/oss/sts-token) either for one new object key under a prefix (with a file name) or for
// every key of the account under a prefix (without one: what a client's credential refresh asks
// for), and the object store itself on virtual-host addresses "{bucket}.{region}.{domain}": a PUT
// of an object's bytes, or a multipart upload (initiate, parts, complete), that presents a security
// token covering that bucket and key, and a GET that serves them back under such a token.
// Error answers follow the object store's XML form.
#include <cstring>

#include <re2/re2.h>

#include <fmt/format.h>

#include "areas/areas.hpp"
#include "utils/crypto.hpp"
#include "utils/time.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;

// Bucket and region are written into each credential and compared by authorise with the first two
// labels of the Host header, so clients must address the store by exactly these names.
constexpr const char* kBucket = "corvalen-ai";
constexpr const char* kRegion = "vantlor-local";
constexpr std::int64_t kStsLifetimeSeconds = 900;
// Goes through is_valid_prefix like a prefix from the query, so it must keep to the same
// characters.
constexpr const char* kDefaultPrefix = "ai-tmp";

// One row of oss_credentials. Without `key_scope` it covers the single key `object_key`; with it,
// `object_key` is just a suggested key until authorise puts the requested one in its place.
struct Credential {
  std::int64_t account_id = 0;
  std::string bucket;
  std::string region;
  std::string object_key;
  std::int64_t expires_at = 0;
  std::optional<std::string> key_scope;  // set: every key that begins with it is covered

  // The scope ends with a slash, and that keeps accounts apart: "ai-tmp/1/" covers "ai-tmp/1/x"
  // but not "ai-tmp/12/x".
  bool covers(std::string_view key) const { return key == object_key || (key_scope && key.starts_with(*key_scope)); }
};

// Being void, it lets the handlers write the refusal and leave in one `return oss_error(...)`.
// Each answer gets a request id of its own.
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
  // With no slash allowed, the prefix stays a single segment and the account id is always the
  // second one in the scopes built from it.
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
    // Without the cast, bytes of UTF-8 letters would be negative where char is signed and would be
    // replaced as control characters. "a/b\c.png" becomes "a_b_c.png", and letters beyond ASCII
    // stay as they are.
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  // As a segment of a path these two would mean a directory, and clients may resolve them away
  // before sending the request.
  if (out == "." || out == "..") out = "file";
  return out;
}

// The bucket and region named by the request's Host ("{bucket}.{region}.{domain}[:port]"); none for
// a host that names no bucket (an IP address, "localhost"), which the service paths are reached by.
std::optional<std::pair<std::string, std::string>> host_bucket(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  // Cuts the port first, so that the label tests below see names only: "b.r.localhost:8080"
  // becomes "b.r.localhost" and yields the pair b and r.
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  auto first = host.find('.');
  if (first == std::string::npos) return std::nullopt;
  auto second = host.find('.', first + 1);
  // Something must follow the region: "b.r" has one dot and "b.r." ends at the second, and neither
  // names a bucket.
  if (second == std::string::npos || second + 1 >= host.size()) return std::nullopt;
  std::string_view last = std::string_view(host).substr(host.rfind('.') + 1);
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return std::nullopt;
  return std::make_pair(host.substr(0, first), host.substr(first + 1, second - first - 1));
}

// Object paths answer only on a bucket's host; elsewhere they are unknown paths of the service.
bool on_bucket_host(const httplib::Request& req, httplib::Response& res) {
  // On false the answer is already written, so callers must return without touching the response.
  if (host_bucket(req)) return true;
  res.status = 404;
  res.set_content(Reply::error(404, "NOT_FOUND", "no such path").body.dump(), "application/json");
  return false;
}

// An unknown token and a failed query both give none, which authorise answers as an invalid token.
// Expiry is not looked at here.
std::optional<Credential> find_credential(CloudState& state, const std::string& token) {
  return state.with_db([&](Connection& conn) -> std::optional<Credential> {
    auto st = conn.prepare(
        "SELECT account_id, bucket, region, object_key, expires_at, key_scope FROM oss_credentials "
        "WHERE security_token = ?");
    if (!st) return std::nullopt;
    st->bind_all(token);
    auto row = st->step();
    // The first test is for a step that failed, the second for one that found no row; columns may
    // be read only after both.
    if (!row || !*row) return std::nullopt;
    // The values are taken by position, so the order of the SELECT list, of these reads and of the
    // struct's members must change together. A NULL key_scope becomes an empty optional, meaning
    // the credential covers one key.
    return Credential{st->get_int(0), st->get_text(1), st->get_text(2),
                      st->get_text(3), st->get_int(4),  st->get_opt_text(5)};
  });
}

// The credential a request presents for its bucket and key, or the refusal already written; the
// key the request is for becomes the credential's `object_key`.
std::optional<Credential> authorise(CloudState& state, const httplib::Request& req, httplib::Response& res) {
  // The checks run from the token to the key: present, known, not expired, right bucket and
  // region, key covered. The first that fails writes its refusal, so a caller that gets none only
  // has to return.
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
  // The second of expiry itself is already too late: a credential issued at 1000 for 900 seconds
  // works through 1899 and is refused at 1900.
  if (credential->expires_at <= now_seconds()) {
    oss_error(res, 403, "SecurityTokenExpired", "The security token you provided has expired.", host);
    return std::nullopt;
  }
  auto named = host_bucket(req);
  if (!named || named->first != credential->bucket || named->second != credential->region) {
    oss_error(res, 403, "AccessDenied", "The bucket you access does not belong to this security token.", host);
    return std::nullopt;
  }
  // The path starts with a slash that is not part of the key. A bare "/" is shorter than 2 and
  // names no object.
  if (req.path.size() < 2 || !credential->covers(std::string_view(req.path).substr(1))) {
    oss_error(res, 403, "AccessDenied", "The security token does not cover this object key.", host);
    return std::nullopt;
  }
  // The helpers that store, open and complete uploads take the key from the credential and not
  // from the request. For a scoped credential this replaces the suggested key; for a single-key
  // one the value stays the same.
  credential->object_key = req.path.substr(1);
  return credential;
}

// Where an object is stored from; also the end of a multipart upload.
std::expected<void, std::string> store_object(CloudState& state, const Credential& c, std::string_view content,
                                              const std::string& content_type, const std::string& acl) {
  // Used by put_object for a whole body and by complete_upload for the joined parts, so both end
  // in the same kind of row. A row that conflicts on the table's unique key is replaced.
  return state.with_db([&](Connection& conn) -> std::expected<void, std::string> {
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO oss_objects (bucket, object_key, account_id, content, content_type, acl, stored_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!st) return std::unexpected(st.error());
    st->bind(1, c.bucket);
    st->bind(2, c.object_key);
    st->bind(3, c.account_id);
    // Bound as a blob with its length, so zero bytes in the content are kept.
    st->bind_blob(4, content.data(), content.size());
    st->bind(5, content_type);
    st->bind(6, acl);
    st->bind(7, now_text());
    return st->run();
  });
}

// The first 16 bytes of the SHA-256, as 32 hex digits. The double quotes are part of the value, so
// a tag compared with a stored one must carry them as well.
std::string etag_of(std::string_view content) {
  auto digest = corvalen::crypto::sha256(corvalen::crypto::as_bytes(content));
  return fmt::format("\"{}\"", corvalen::crypto::hex_encode({digest.data(), 16}));
}

// The ACL is kept with the object and sent back by get_object as a header; authorise does not
// consult it.
std::string acl_of(const httplib::Request& req) {
  return req.has_header("x-oss-object-acl") ? req.get_header_value("x-oss-object-acl") : "default";
}

// `inner` is placed as it is between the tags, so callers pass finished XML elements. The element
// name fills both the opening and the closing tag.
void xml_reply(httplib::Response& res, const std::string& element, const std::string& inner) {
  res.set_header("x-oss-request-id", corvalen::crypto::uuid_v4());
  res.set_content(fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<{0}>{1}</{0}>\n", element, inner),
                  "application/xml");
}

// POST {key}?uploads: a new multipart upload of the key.
void initiate_upload(CloudState& state, const Credential& c, const httplib::Request& req, httplib::Response& res) {
  // 16 random bytes give an id of 32 hex digits, which the client repeats as uploadId with each
  // part and with the completion.
  std::string upload_id = corvalen::crypto::hex_encode(corvalen::crypto::random_bytes(16));
  auto r = state.with_db([&](Connection& conn) {
    // The object's content type and ACL are fixed here: complete_upload reads them from this row
    // and ignores the headers sent with the parts or with the completion.
    return conn.execute(
        "INSERT INTO oss_uploads (upload_id, bucket, object_key, account_id, content_type, acl, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        upload_id, c.bucket, c.object_key, c.account_id, req.get_header_value("Content-Type"), acl_of(req), now_text());
  });
  if (!r) return oss_error(res, 500, "InternalError", r.error(), req.get_header_value("Host"));
  xml_reply(res, "InitiateMultipartUploadResult",
            fmt::format("<Bucket>{}</Bucket><Key>{}</Key><UploadId>{}</UploadId>", c.bucket, c.object_key, upload_id));
}

// Whether `upload_id` is an open upload of the credential's bucket and key.
bool upload_open(CloudState& state, const Credential& c, const std::string& upload_id) {
  // The id has to match together with the bucket and key of the request, so an id used under
  // another key counts as no upload. A failed query counts as 0 and gives false.
  return state.with_db([&](Connection& conn) {
    return conn
               .query_int("SELECT count(*) FROM oss_uploads WHERE upload_id = ? AND bucket = ? AND object_key = ?",
                          upload_id, c.bucket, c.object_key)
               .value_or(std::nullopt)
               .value_or(0) > 0;
  });
}

// PUT {key}?partNumber=N&uploadId=ID: one part (1..10000), replacing an earlier one of that number.
void upload_part(CloudState& state, const Credential& c, const httplib::Request& req, httplib::Response& res) {
  const std::string host = req.get_header_value("Host");
  const std::string upload_id = req.get_param_value("uploadId");
  if (!upload_open(state, c, upload_id))
    return oss_error(res, 404, "NoSuchUpload", "The specified upload does not exist.", host);
  int part = 0;
  // Five digits at most always fit an int, and the range test then refuses 0 and 10001 to 99999. A
  // missing or non-numeric value does not match the pattern at all.
  if (!RE2::FullMatch(req.get_param_value("partNumber"), R"((\d{1,5}))", &part) || part < 1 || part > 10000)
    return oss_error(res, 400, "InvalidArgument", "Part number must be an integer between 1 and 10000.", host);
  // Stored beside the part and returned as the ETag header; the client has to list this tag when
  // it completes the upload.
  const std::string etag = etag_of(req.body);
  auto r = state.with_db([&](Connection& conn) -> std::expected<void, std::string> {
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO oss_parts (upload_id, part_number, content, etag) VALUES (?, ?, ?, ?)");
    if (!st) return std::unexpected(st.error());
    st->bind(1, upload_id);
    st->bind(2, static_cast<std::int64_t>(part));
    st->bind_blob(3, req.body.data(), req.body.size());
    st->bind(4, etag);
    return st->run();
  });
  if (!r) return oss_error(res, 500, "InternalError", r.error(), host);
  res.set_header("ETag", etag);
  res.set_header("x-oss-request-id", corvalen::crypto::uuid_v4());
  res.status = 200;
}

// POST {key}?uploadId=ID with the parts' list: the object becomes the listed parts in order. Every
// listed part must have been uploaded with the ETag given, in ascending part numbers.
void complete_upload(CloudState& state, const Credential& c, const httplib::Request& req, httplib::Response& res) {
  const std::string host = req.get_header_value("Host");
  const std::string upload_id = req.get_param_value("uploadId");
  if (!upload_open(state, c, upload_id))
    return oss_error(res, 404, "NoSuchUpload", "The specified upload does not exist.", host);
  // Static, so the pattern is compiled once and shared by later requests. It wants PartNumber
  // directly before ETag, with nothing but white space between the elements.
  static const RE2 kPart(R"(<Part>\s*<PartNumber>(\d{1,5})</PartNumber>\s*<ETag>([^<]*)</ETag>\s*</Part>)");
  std::vector<std::pair<std::int64_t, std::string>> listed;
  re2::StringPiece rest(req.body);
  std::int64_t number = 0;
  std::string etag;
  // Each match moves `rest` behind itself, and text between two matches is skipped, so the
  // elements around the parts need no parsing of their own.
  while (RE2::FindAndConsume(&rest, kPart, &number, &etag)) {
    // Clients may send the tag's quotes as XML entities, while upload_part stored plain ones. The
    // replacement holds no ampersand, so each inner loop comes to an end.
    for (const char* quote : {"&quot;", "&#34;"}) {
      for (auto at = etag.find(quote); at != std::string::npos; at = etag.find(quote)) etag.replace(at, std::strlen(quote), "\"");
    }
    // Numbers must grow strictly but need not be consecutive: 1, 3, 7 passes, while 1, 2, 2 is
    // refused.
    if (!listed.empty() && number <= listed.back().first)
      return oss_error(res, 400, "InvalidPartOrder", "The list of parts was not in ascending order.", host);
    listed.emplace_back(number, etag);
  }
  // An empty body and a body without one matching part element both end here, before any part is
  // read.
  if (listed.empty()) return oss_error(res, 400, "MalformedXML", "The XML you provided was not well-formed.", host);

  struct Upload {
    std::string content;
    std::string content_type;
    std::string acl;
  };
  // The two layers of the result keep the causes apart: an error is a database failure and becomes
  // a 500, while an empty optional means a listed part is missing or has another ETag and becomes
  // a 400.
  auto joined = state.with_db([&](Connection& conn) -> std::expected<std::optional<Upload>, std::string> {
    Upload out;
    auto meta = conn.prepare("SELECT content_type, acl FROM oss_uploads WHERE upload_id = ?");
    if (!meta) return std::unexpected(meta.error());
    meta->bind_all(upload_id);
    // upload_open looked in a separate with_db call, so the row can have gone since then.
    if (auto row = meta->step(); !row || !*row) return std::unexpected(std::string("upload vanished"));
    out.content_type = meta->get_text(0);
    out.acl = meta->get_text(1);
    meta->reset();
    auto st = conn.prepare("SELECT content, etag FROM oss_parts WHERE upload_id = ? AND part_number = ?");
    if (!st) return std::unexpected(st.error());
    for (const auto& [n, tag] : listed) {
      st->bind_all(upload_id, n);
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      // The missing row is tested first, since there is no ETag column to read without one.
      if (!*row || st->get_text(1) != tag) return std::optional<Upload>();
      auto blob = st->get_blob(0);
      // Copies the bytes out before the reset below, because SQLite keeps a column's memory valid
      // only until the statement is stepped or reset again.
      out.content.append(blob.begin(), blob.end());
      // The statement is used again for the next part, and SQLite accepts new bindings only after
      // a reset.
      st->reset();
    }
    return std::optional<Upload>(std::move(out));
  });
  if (!joined) return oss_error(res, 500, "InternalError", joined.error(), host);
  if (!*joined)
    return oss_error(res, 400, "InvalidPart", "One or more of the specified parts could not be found.", host);
  // The object is stored before the upload is deleted, so after a failed store the upload is still
  // open and the client can send the completion again.
  if (auto r = store_object(state, c, (*joined)->content, (*joined)->content_type, (*joined)->acl); !r)
    return oss_error(res, 500, "InternalError", r.error(), host);
  (void)state.with_db([&](Connection& conn) { return conn.execute("DELETE FROM oss_uploads WHERE upload_id = ?", upload_id); });
  // Computed over the joined bytes, as put_object does for a whole body, so it does not depend on
  // how the content was cut into parts.
  const std::string object_etag = etag_of((*joined)->content);
  res.set_header("ETag", object_etag);
  xml_reply(res, "CompleteMultipartUploadResult",
            fmt::format("<Location>http://{}/{}</Location><Bucket>{}</Bucket><Key>{}</Key><ETag>{}</ETag>", host,
                        c.object_key, c.bucket, c.object_key, object_etag));
}

void post_object(CloudState& state, const httplib::Request& req, httplib::Response& res) {
  if (!on_bucket_host(req, res)) return;
  auto credential = authorise(state, req, res);
  if (!credential) return;
  // The two parameters tell the steps apart: ?uploads opens an upload, ?uploadId ends it. With
  // both present, a new upload is opened.
  if (req.has_param("uploads")) return initiate_upload(state, *credential, req, res);
  if (req.has_param("uploadId")) return complete_upload(state, *credential, req, res);
  oss_error(res, 400, "InvalidArgument", "POST on an object needs ?uploads or ?uploadId.", req.get_header_value("Host"));
}

void put_object(CloudState& state, const httplib::Request& req, httplib::Response& res) {
  if (!on_bucket_host(req, res)) return;
  // An injected fault with a positive status is the whole answer, given before the credential is
  // looked at, and nothing is stored. With any other status the PUT goes on as usual.
  if (auto fault = take_fault(state, req.path); fault && fault->status > 0) {
    res.status = fault->status;
    res.set_content(fault->body.value_or("injected fault"), "application/xml");
    return;
  }
  auto credential = authorise(state, req, res);
  if (!credential) return;
  // An uploadId makes the body one part of an open upload; without it the body is the whole
  // object.
  if (req.has_param("uploadId")) return upload_part(state, *credential, req, res);
  auto stored = store_object(state, *credential, req.body, req.get_header_value("Content-Type"), acl_of(req));
  if (!stored) return oss_error(res, 500, "InternalError", stored.error(), req.get_header_value("Host"));
  res.set_header("ETag", etag_of(req.body));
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
  // The lookup needs just bucket and key, since authorise has already matched both to the token. A
  // failed query gives none as well and is answered like a missing key.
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
  // The stored type is empty when the upload came without a Content-Type header.
  res.set_content(object->content, object->content_type.empty() ? "application/octet-stream" : object->content_type);
}

// The object store's domain as a client reaches this service: "localhost" on the port the request
// came to, so that "{bucket}.{region}.localhost" resolves to the loopback address.
std::optional<std::string> endpoint_for(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  auto colon = host.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return "http://localhost" + host.substr(colon);
}

Reply sts_token(Call& call) {
  std::string prefix = call.request.has_param("prefix") ? call.request.get_param_value("prefix") : kDefaultPrefix;
  // Missing and empty are the same here: both lead to a credential for the whole prefix.
  std::string filename = call.request.get_param_value("filename");
  if (!is_valid_prefix(prefix)) return Reply::error(400, "BAD_REQUEST", "prefix must be [a-z0-9_-]{1,64}");
  auto issued = issue_sts_credentials(call.state, call.me(), prefix, filename, kStsLifetimeSeconds);
  if (!issued) return Reply::error(500, "INTERNAL", issued.error());
  // Added here because the address depends on the request, which issue_sts_credentials does not
  // get.
  if (auto endpoint = endpoint_for(call.request)) (*issued)["endpoint"] = *endpoint;
  return Reply::ok(*issued);
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> issue_sts_credentials(CloudState& state, const Account& account,
                                                                        std::string_view prefix,
                                                                        std::string_view filename,
                                                                        std::int64_t ttl_seconds) {
  using namespace corvalen::crypto;
  // Without a file name the credential is the account's for the whole prefix, and the key it names
  // only a suggestion.
  std::string scope = fmt::format("{}/{}/", prefix, account.id);
  // For prefix "ai-tmp", account 7 and file "a.png" the key is "ai-tmp/7/{uuid}/a.png"; without a
  // name it is "ai-tmp/7/{uuid}". The fresh UUID keeps two uploads of the same file name from
  // sharing a key.
  std::string key = filename.empty() ? scope + uuid_v4() : fmt::format("{}{}/{}", scope, uuid_v4(), key_segment(filename));
  // With a file name this is stored as NULL, and Credential::covers then accepts the exact key
  // alone.
  std::optional<std::string> key_scope = filename.empty() ? std::optional<std::string>(scope) : std::nullopt;
  // Text lengths follow from the byte counts: 12 bytes give 24 hex digits, while 24 and 48 bytes
  // give 32 and 64 base64url characters without padding.
  std::string access_key_id = "STS." + hex_encode(random_bytes(12));
  std::string secret = base64url_encode(random_bytes(24));
  std::string token = "CAIS" + base64url_encode(random_bytes(48));
  std::int64_t expires_at = now_seconds() + ttl_seconds;
  auto stored = state.with_db([&](Connection& conn) {
    // The row is written before anything is returned, so a client never holds a token that
    // find_credential has not been given.
    return conn.execute(
        "INSERT INTO oss_credentials (security_token, account_id, access_key_id, bucket, region, object_key, "
        "expires_at, created_at, key_scope) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        token, account.id, access_key_id, kBucket, kRegion, key, expires_at, now_text(), key_scope);
  });
  if (!stored) return std::unexpected(stored.error());
  // The text form of the same second that was stored, so the client's refresh and the check in
  // authorise go by one moment.
  auto expiration = std::chrono::system_clock::time_point(std::chrono::seconds(expires_at));
  return nlohmann::ordered_json{{"accessKeyId", access_key_id},
                                {"accessKeySecret", secret},
                                {"securityToken", token},
                                {"stsToken", token},
                                {"region", kRegion},
                                {"bucket", kBucket},
                                {"objectKey", key},
                                {"expiration", corvalen::timefmt::rfc3339_utc_seconds(expiration)}};
}

// Looks up by key alone, in whichever bucket, and takes the first row. A missing object is an
// error here, told apart from a database failure by its text only.
std::expected<nlohmann::ordered_json, std::string> describe_object(CloudState& state, const std::string& object_key) {
  return state.with_db([&](Connection& conn) -> std::expected<nlohmann::ordered_json, std::string> {
    auto st = conn.prepare(
        "SELECT bucket, object_key, account_id, content, content_type, acl FROM oss_objects WHERE object_key = ?");
    if (!st) return std::unexpected(st.error());
    st->bind_all(object_key);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected("no object " + object_key);
    // `size` counts the raw bytes; the base64 text is longer, 4 characters for every 3 bytes.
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
  // The handlers keep this reference and run long after this function has returned, so the state
  // must outlive the server.
  CloudState& state = router.state();
  // Every other path is an object key; /api stays with the service routes.
  router.server().Put(R"(/((?!api/).+))", [&state](const httplib::Request& req, httplib::Response& res) {
    put_object(state, req, res);
  });
  router.server().Post(R"(/((?!api/).+))", [&state](const httplib::Request& req, httplib::Response& res) {
    post_object(state, req, res);
  });
  // The lookahead includes the slash: "/api/x" is left to the service routes, while "/apix" counts
  // as an object key.
  router.server().Get(R"(/((?!api/).+))", [&state](const httplib::Request& req, httplib::Response& res) {
    get_object(state, req, res);
  });
}

}  // namespace cloud
