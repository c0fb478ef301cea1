// The version service: releases published with `corvalen-cloud release`, the page's update
// check, the updater's manifest and the packages themselves. Packages are signed minisign-style
// (Ed25519 over their BLAKE2b-512) with the stand-in's test key, whose public half only builds
// configured with CORVALEN_TRUST_TEST_UPDATE_KEY trust.
#include <fstream>

#include <fmt/format.h>

#include "areas/areas.hpp"
#include "utils/crypto.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;
namespace crypto = corvalen::crypto;

// The test signing key: raw Ed25519 private key and minisign key id (hex).
constexpr std::string_view kTestSecretKey = "0e07295b77e0a174b2bb28e04f0d25167332483ae4d94478d8e4bd25b8f15df8";
constexpr std::string_view kTestKeyId = "c74c7b89b343212d";

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  // The path as built from the data directory at publishing time; the package route opens it
  // unchanged.
  std::string file;
  // Base64 of the complete signature text, passed to the updater as stored.
  std::string signature;
};

// Compares versions number by number, so "1.10.0" is newer than "1.9.0", which a text comparison
// would deny. Equal versions are not newer in either direction.
bool newer(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<long> out;
    if (v.starts_with('v')) v.remove_prefix(1);
    // Anything from the first hyphen on is ignored, so "2.0.0-beta" and "2.0.0" count as equal and
    // neither replaces the other.
    v = v.substr(0, v.find('-'));
    while (!v.empty()) {
      auto dot = v.find('.');
      // A part without leading digits counts as 0, and one such as "3rc1" as 3; malformed versions
      // are not reported.
      out.push_back(std::strtol(std::string(v.substr(0, dot)).c_str(), nullptr, 10));
      if (dot == std::string_view::npos) break;
      v.remove_prefix(dot + 1);
    }
    out.resize(std::max<std::size_t>(out.size(), 3), 0);
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  auto n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  return pa > pb;
}

// The choice is made here and not in SQL, since text order would put "1.10.0" before "1.9.0". A
// failed query looks the same as having no release.
std::optional<Release> latest_release(CloudState& state) {
  std::optional<Release> best;
  state.with_db([&](Connection& conn) {
    auto st = conn.prepare("SELECT version, notes, pub_date, file, signature FROM releases");
    if (!st) return;
    (void)for_each_row(*st, [&](corvalen::db::Statement& s) {
      Release r{s.get_text(0), s.get_text(1), s.get_text(2), s.get_text(3), s.get_text(4)};
      if (!best || newer(r.version, best->version)) best = std::move(r);
    });
  });
  return best;
}

std::optional<Release> release_of(CloudState& state, const std::string& version) {
  std::optional<Release> found;
  state.with_db([&](Connection& conn) {
    // Matches the stored text exactly, unlike newer(): "v1.2.0" does not find a release published
    // as "1.2.0".
    auto st = conn.prepare("SELECT version, notes, pub_date, file, signature FROM releases WHERE version = ?");
    if (!st) return;
    st->bind_all(version);
    (void)for_each_row(*st, [&](corvalen::db::Statement& s) {
      found = Release{s.get_text(0), s.get_text(1), s.get_text(2), s.get_text(3), s.get_text(4)};
    });
  });
  return found;
}

std::string query(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes unchanged, which matters because the signature covers exactly the
  // bytes read here and the download must deliver the same ones.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Makes two signatures with one key: the first covers the package's hash, the second covers the
// first signature together with the trusted comment. The comment must not contain a line break,
// because the result is read line by line.
std::expected<std::string, std::string> sign_package(std::string_view package, std::string_view trusted_comment) {
  auto sk_bytes = crypto::hex_decode(kTestSecretKey);
  auto key_id = crypto::hex_decode(kTestKeyId);
  if (!sk_bytes || !key_id) return std::unexpected("bad test key");
  crypto::Key32 sk(*sk_bytes);
  auto hash = crypto::blake2b512(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()));
  auto sig = crypto::ed25519_sign(sk, hash);
  if (!sig) return std::unexpected(sig.error());
  // The signature line holds the 2-byte mark, the 8-byte key id and the 64-byte signature, 74
  // bytes before Base64.
  crypto::Bytes sig_line{'E', 'D'};
  sig_line.insert(sig_line.end(), key_id->begin(), key_id->end());
  sig_line.insert(sig_line.end(), sig->begin(), sig->end());
  // Joining the signature and the comment ties them together: a comment moved to another package's
  // signature no longer verifies.
  crypto::Bytes global_message(sig->begin(), sig->end());
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  auto global = crypto::ed25519_sign(sk, global_message);
  if (!global) return std::unexpected(global.error());
  std::string text = fmt::format("untrusted comment: signature from corvalen-cloud test key\n{}\ntrusted comment: {}\n{}\n",
                                 crypto::base64_encode(sig_line), trusted_comment, crypto::base64_encode(*global));
  // The whole four-line text is encoded once more, so its two signature lines end up in Base64
  // twice and the result fits in one JSON string.
  return crypto::base64_encode(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, std::string> publish_release(CloudState& state, const std::filesystem::path& data_dir,
                                                 const std::string& version, const std::filesystem::path& file,
                                                 const std::string& notes, const std::string& alter) {
  if (version.empty()) return std::unexpected("missing version");
  auto package = read_file(file);
  if (!package) return std::unexpected(package.error());
  // Signing comes before any alteration below, so an altered release is stored with a package and
  // signature that do not match.
  auto signature = sign_package(*package, fmt::format("timestamp:{}\tfile:{}\thashed", now_seconds(),
                                                       file.filename().string()));
  if (!signature) return std::unexpected(signature.error());
  if (alter == "signature") {
    // One bit of the Ed25519 signature flipped: the text still parses, the check fails.
    auto text = crypto::base64_decode(*signature);
    std::string sig_text(text->begin(), text->end());
    // Finds the second line of the text, the one with the package signature; the first is only a
    // comment.
    auto first = sig_text.find('\n') + 1;
    auto line_end = sig_text.find('\n', first);
    // Byte 20 of the decoded line lies behind the 10 bytes of mark and key id, so the flipped bit
    // falls inside the signature and the key id still matches.
    auto line = crypto::base64_decode(sig_text.substr(first, line_end - first));
    (*line)[20] ^= 0x01;
    sig_text.replace(first, line_end - first, crypto::base64_encode(*line));
    *signature = crypto::base64_encode(
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(sig_text.data()), sig_text.size()));
  } else if (alter == "package") {
    (*package)[package->size() / 2] ^= 0x01;
  } else if (!alter.empty()) {
    // An unknown value is refused before anything is written to disk or to the table.
    return std::unexpected("--alter takes signature or package");
  }
  auto dir = data_dir / "releases" / version;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  auto stored = dir / file.filename();
  {
    std::ofstream out(stored, std::ios::binary | std::ios::trunc);
    out.write(package->data(), static_cast<std::streamsize>(package->size()));
    if (!out) return std::unexpected("cannot write " + stored.string());
  }
  // The row comes last, so a package that could not be written is not announced. Publishing a
  // version again replaces its row, including the date.
  return state.with_db([&](Connection& conn) -> std::expected<void, std::string> {
    auto r = conn.execute(
        "INSERT INTO releases (version, notes, pub_date, file, signature) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(version) DO UPDATE SET notes = excluded.notes, pub_date = excluded.pub_date, "
        "file = excluded.file, signature = excluded.signature",
        version, notes, now_text(), stored.string(), *signature);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

void add_app_version_routes(Router& router) {
  // The page's question: is there a newer version for this user?
  router.get("/api/v1/system/app-versions/check", Access::Account, [](Call& call) {
    std::string current = query(call.request, "current_version");
    auto latest = latest_release(call.state);
    // Without a current version there is nothing to compare, so the answer is that no update is
    // available, not an error.
    if (!latest || current.empty() || !newer(latest->version, current))
      return Reply::ok({{"updateAvailable", false}, {"version", current}});
    return Reply::ok({{"updateAvailable", true}, {"version", latest->version}, {"releaseNotes", latest->notes}});
  });
  // The updater's manifest: 204 without a newer release.
  router.server().Get("/api/v1/system/app-versions/update.json", [&state = router.state()](const httplib::Request& req,
                                                                                            httplib::Response& res) {
    auto latest = latest_release(state);
    std::string current = query(req, "current_version");
    if (!latest || current.empty() || !newer(latest->version, current)) {
      res.status = 204;
      return;
    }
    // The download address uses the host the client itself asked for, so it works under whatever
    // name and port reached this manifest.
    std::string host = req.get_header_value("Host");
    nlohmann::ordered_json body{{"version", latest->version},
                                {"notes", latest->notes},
                                {"pub_date", latest->pub_date},
                                {"url", fmt::format("http://{}/api/v1/system/app-versions/packages/{}", host,
                                                    latest->version)},
                                {"signature", latest->signature}};
    res.set_content(body.dump(), "application/json");
  });
  // The pattern admits only letters, digits, dots and hyphens, so a version such as "1.2.0+5" can
  // be published but not fetched through this path.
  router.server().Get(R"(/api/v1/system/app-versions/packages/([0-9A-Za-z.\-]+))",
                      [&state = router.state()](const httplib::Request& req, httplib::Response& res) {
                        auto release = release_of(state, req.matches[1]);
                        // An unknown version and a stored file that cannot be read both end as the
                        // same 404; the error text with the local path is not sent.
                        auto bytes = release ? read_file(release->file) : std::unexpected(std::string("no release"));
                        if (!bytes) {
                          res.status = 404;
                          res.set_content(R"({"code":"NOT_FOUND","message":"no such package"})", "application/json");
                          return;
                        }
                        res.set_content(std::move(*bytes), "application/octet-stream");
                      });
}

}  // namespace cloud
