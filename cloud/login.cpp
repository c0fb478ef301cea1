/*
 * Keeps one-time codes, the channels bound to accounts and the scans of QR scenes in SQLite
 * tables, and builds the user record and QR images from them. A code goes into login_codes, where
 * it is checked, and into outbox, where it can be read back; both sides must use the same
 * normalized target, since rows are matched by exact text. A scan closes an open scene inside one
 * transaction and, for a binding or an unbinding, queues an event for the owner after the commit.
 * Database failures mostly travel back as the error text of the expected result, while the account
 * lookup and the user record treat them as absent values.
 */
#include "login.hpp"

#include <openssl/crypto.h>
#include <qrencode.h>
#include <re2/re2.h>

#include <memory>

#include <fmt/format.h>

#include "notifications.hpp"
#include "utils/crypto.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;

constexpr std::int64_t kMaxAttempts = 5;
constexpr std::int64_t kCodeTtlSeconds = 600;
constexpr std::int64_t kResendSeconds = 60;

// Joins four random bytes, highest first, and keeps the last six decimal digits with leading
// zeros: 00 0F 42 41 is 1000001, which gives "000001". The first byte is widened before its shift,
// because a shift by 24 in a signed int could reach the sign bit.
std::string six_digits() {
  auto bytes = corvalen::crypto::random_bytes(4);
  std::uint32_t v = (std::uint32_t(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
  return fmt::format("{:06}", v % 1'000'000);
}

// Changes ASCII letters only, whatever the locale, and leaves other bytes as they are. Text of
// nothing but whitespace becomes empty.
std::string lower_trimmed(std::string s) {
  auto first = s.find_first_not_of(" \t\r\n");
  auto last = s.find_last_not_of(" \t\r\n");
  s = first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

// The patterns are static, so each is compiled once, on the first call. Trimming removes spaces
// and tabs only; a line break left at an end makes the match fail.
std::optional<std::string> normal_login_target(const std::string& channel, const std::string& raw) {
  static const RE2 kEmail(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)");
  static const RE2 kPhone(R"(^\+861[3-9]\d{9}$)");
  static const RE2 kNationalPhone(R"(^1[3-9]\d{9}$)");
  std::string t = raw;
  auto first = t.find_first_not_of(" \t");
  auto last = t.find_last_not_of(" \t");
  t = first == std::string::npos ? std::string() : t.substr(first, last - first + 1);
  if (channel == "email") {
    for (auto& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (RE2::FullMatch(t, kEmail)) return t;
  } else if (channel == "sms") {
    // A national number gets its prefix first and then passes the same test as a full one:
    // 13800000000 becomes +8613800000000. A channel other than the two handled here falls through
    // to none.
    if (RE2::FullMatch(t, kNationalPhone)) t = "+86" + t;
    if (RE2::FullMatch(t, kPhone)) return t;
  }
  return std::nullopt;
}

std::expected<std::optional<std::int64_t>, std::string> issue_login_code(CloudState& state, const std::string& channel,
                                                                         const std::string& target,
                                                                         const std::string& purpose) {
  std::int64_t now = now_seconds();
  // The result has two layers: the outer one is a database error, the inner one is empty when a
  // code was issued and holds the seconds to wait when not.
  return state.with_db([&](Connection& conn) -> std::expected<std::optional<std::int64_t>, std::string> {
    // One code a minute per target and purpose: a login code just sent does not hold up the
    // code that confirms an unbinding.
    auto last = conn.query_int("SELECT MAX(created_at) FROM login_codes WHERE channel = ? AND target = ? AND purpose = ?",
                               channel, target, purpose);
    if (!last) return std::unexpected(last.error());
    // MAX over no rows is NULL, so a target without earlier codes passes. Spent codes count as
    // well, since the query does not look at used. With the last code at 1000, a call at 1045
    // returns 15 and one at 1060 issues a new code.
    if (*last && now - **last < kResendSeconds) return std::optional<std::int64_t>(kResendSeconds - (now - **last));
    std::string code = six_digits();
    if (auto r = conn.execute(
            "INSERT INTO login_codes (channel, target, code, purpose, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?)",
            channel, target, code, purpose, now, now + kCodeTtlSeconds);
        !r)
      return std::unexpected(r.error());
    if (auto r = conn.execute("INSERT INTO outbox (channel, target, code, at) VALUES (?, ?, ?, ?)", channel, target,
                              code, now_text());
        !r)
      return std::unexpected(r.error());
    return std::optional<std::int64_t>();
  });
}

std::expected<CodeCheck, std::string> check_login_code(CloudState& state, const std::string& channel,
                                                       const std::string& target, const std::string& code,
                                                       const std::optional<std::string>& purpose) {
  return state.with_db([&](Connection& conn) -> std::expected<CodeCheck, std::string> {
    // The three plain placeholders take numbers 1 to 3, so ?4 is the next one and can be used
    // twice with a single bound value. An absent purpose must arrive as NULL, which switches that
    // filter off. A code that expires at 1600 is no longer found at 1600.
    auto st = conn.prepare(
        "SELECT id, code, attempts FROM login_codes WHERE channel = ? AND target = ? AND used = 0 AND expires_at > ? "
        "AND (?4 IS NULL OR purpose = ?4) ORDER BY id DESC LIMIT 1");
    if (!st) return std::unexpected(st.error());
    st->bind_all(channel, target, now_seconds(), purpose);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return CodeCheck::None;
    std::int64_t id = st->get_int(0);
    std::string stored = st->get_text(1);
    std::int64_t attempts = st->get_int(2);
    // Ends the read before the UPDATE of the same table; the values needed below are already held
    // in local variables.
    st->reset();
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be equal
    // before it runs. Its time does not depend on where the digits differ.
    bool same = stored.size() == code.size() && CRYPTO_memcmp(stored.data(), code.data(), stored.size()) == 0;
    if (same) {
      if (auto r = conn.execute("UPDATE login_codes SET used = 1 WHERE id = ?", id); !r) return std::unexpected(r.error());
      return CodeCheck::Match;
    }
    // The stored count does not yet include this guess: with 4 stored, 4 + 1 reaches the limit and
    // the code is spent in the same statement. That fifth guess still answers Wrong; later checks
    // no longer find this code.
    auto r = attempts + 1 >= kMaxAttempts
                 ? conn.execute("UPDATE login_codes SET used = 1, attempts = attempts + 1 WHERE id = ?", id)
                 : conn.execute("UPDATE login_codes SET attempts = attempts + 1 WHERE id = ?", id);
    if (!r) return std::unexpected(r.error());
    return CodeCheck::Wrong;
  });
}

// A failed query and an unbound target both end as none, so callers cannot tell them apart.
std::optional<Account> account_for_target(CloudState& state, const std::string& channel, const std::string& target) {
  auto id = state.with_db([&](Connection& conn) {
    return conn.query_int("SELECT account_id FROM login_channels WHERE channel = ? AND target = ?", channel, target)
        .value_or(std::nullopt);
  });
  return id ? state.find_account(*id) : std::nullopt;
}

std::expected<void, std::string> bind_email(CloudState& state, std::int64_t account_id, const std::string& email) {
  std::string target = lower_trimmed(email);
  if (target.find('@') == std::string::npos) return std::unexpected("not an e-mail address: " + email);
  if (!state.find_account(account_id)) return std::unexpected("no account " + std::to_string(account_id));
  return state.with_db([&](Connection& conn) {
    // The upsert relies on a unique (channel, target) pair in the table. On a conflict only
    // account_id changes, so the address keeps its row and belongs to one account at a time.
    return conn.execute(
        "INSERT INTO login_channels (channel, target, account_id) VALUES ('email', ?, ?) "
        "ON CONFLICT(channel, target) DO UPDATE SET account_id = excluded.account_id",
        target, account_id);
  });
}

std::expected<std::vector<nlohmann::ordered_json>, std::string> outbox_entries(CloudState& state) {
  return state.with_db([&](Connection& conn) -> std::expected<std::vector<nlohmann::ordered_json>, std::string> {
    auto st = conn.prepare("SELECT channel, target, code, at FROM outbox ORDER BY id");
    if (!st) return std::unexpected(st.error());
    std::vector<nlohmann::ordered_json> out;
    auto r = for_each_row(*st, [&](corvalen::db::Statement& s) {
      out.push_back({{"channel", s.get_text(0)}, {"target", s.get_text(1)}, {"code", s.get_text(2)}, {"at", s.get_text(3)}});
    });
    if (!r) return std::unexpected(r.error());
    return out;
  });
}

std::expected<void, std::string> scan_qr_scene(CloudState& state, const std::string& scene,
                                               std::optional<std::int64_t> account_id) {
  if (account_id && !state.find_account(*account_id)) return std::unexpected("no account " + std::to_string(*account_id));
  struct Open {
    std::string purpose;
    std::optional<std::int64_t> owner;
  };
  auto scanned = state.with_db([&](Connection& conn) -> std::expected<Open, std::string> {
    // BEGIN IMMEDIATE takes SQLite's write lock before the read, so two scans cannot both find the
    // scene open and both confirm it. The refusals below return before the commit.
    auto tx = corvalen::db::Transaction::begin(conn, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    auto st = conn.prepare(
        "SELECT purpose, owner_id FROM qr_scenes WHERE scene = ? AND scanned_at IS NULL AND account_id IS NULL "
        "AND consumed = 0 AND expires_at > ?");
    if (!st) return std::unexpected(st.error());
    st->bind_all(scene, now_seconds());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected("no open QR scene " + scene);
    Open open{st->get_text(0), st->get_opt_int(1)};
    st->reset();
    // Who the scan confirms: the scanner for a login, nobody yet for an invitation, the scene's
    // owner for a binding or an unbinding.
    std::optional<std::int64_t> confirmed = account_id;
    if (open.purpose == "invitation") {
      if (account_id) return std::unexpected("an invitation's scene is scanned by someone without an account");
    } else if (open.purpose == "bind") {
      // Both sides are optionals: a given account also differs from a scene that has no owner. A
      // scan by the owner's own account goes on and adds a channel row just like a scan without an
      // account.
      if (account_id && account_id != open.owner) return std::unexpected("this WeChat is bound to another account");
      // Makes up an identifier for the scanner: "o" and 24 hex digits from 12 random bytes.
      if (auto r = conn.execute("INSERT INTO login_channels (channel, target, account_id) VALUES ('wechat', ?, ?)",
                                "o" + corvalen::crypto::hex_encode(corvalen::crypto::random_bytes(12)), open.owner);
          !r)
        return std::unexpected(r.error());
      confirmed = open.owner;
    } else if (open.purpose == "unbind") {
      // The scan only records the confirmation; the channel row is not removed here.
      if (!account_id || account_id != open.owner) return std::unexpected("only the account's own WeChat confirms an unbinding");
    } else if (!account_id) {
      return std::unexpected("a login scene is scanned by an account");
    }
    // For an invitation account_id stays NULL, so scanned_at is what closes the scene to a second
    // scan. This is why the query above tests both columns.
    if (auto r = conn.execute("UPDATE qr_scenes SET account_id = ?, scanned_at = ? WHERE scene = ?", confirmed, now_text(),
                              scene);
        !r)
      return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return open;
  });
  if (!scanned) return std::unexpected(scanned.error());
  // Runs after the commit: if queueing fails, the caller gets an error although the scan is
  // already stored.
  if (scanned->owner && (scanned->purpose == "bind" || scanned->purpose == "unbind")) {
    return queue_stream_event(
        state, *scanned->owner, "qr_scan",
        {{"scene_str", scene}, {"purpose", page_scene_purpose(scanned->purpose)}, {"status", "SUCCESS"}});
  }
  return {};
}

std::string page_scene_purpose(std::string_view stored) {
  if (stored == "invitation") return "invitation-registration";
  if (stored == "unbind") return "unbind-confirm";
  return std::string(stored);
}

nlohmann::ordered_json user_record(CloudState& state, const Account& a) {
  struct Extra {
    std::string created;
    std::string avatar;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> wechat;
  };
  // Reads all extra columns in one with_db call. Each value_or(std::nullopt) turns a query error
  // into an absent value, so the record is still built, with an empty string or without the
  // optional key.
  Extra extra = state.with_db([&](Connection& conn) {
    Extra e;
    e.created = conn.query_text("SELECT created_at FROM accounts WHERE id = ?", a.id).value_or(std::nullopt).value_or("");
    e.avatar = conn.query_text("SELECT avatar FROM account_profiles WHERE account_id = ?", a.id)
                   .value_or(std::nullopt)
                   .value_or("");
    e.email = conn.query_text(
                      "SELECT target FROM login_channels WHERE account_id = ? AND channel = 'email' ORDER BY rowid LIMIT 1",
                      a.id)
                  .value_or(std::nullopt);
    e.phone = conn.query_text("SELECT target FROM login_channels WHERE account_id = ? AND channel = 'sms' ORDER BY rowid LIMIT 1",
                              a.id)
                  .value_or(std::nullopt);
    e.wechat = conn.query_text(
                       "SELECT target FROM login_channels WHERE account_id = ? AND channel = 'wechat' ORDER BY rowid LIMIT 1",
                       a.id)
                   .value_or(std::nullopt);
    return e;
  });
  nlohmann::ordered_json user = {{"id", a.user_id},      {"matcherDbId", a.id}, {"nickname", a.name},
                                 {"avatar", extra.avatar}, {"role", a.role},      {"created", extra.created},
                                 {"tenantId", a.tenant_id}};
  if (extra.email) user["verified_email"] = *extra.email;
  // The number as the user knows it, without the country code it is stored with.
  if (extra.phone) user["phone"] = extra.phone->starts_with("+86") ? extra.phone->substr(3) : *extra.phone;
  if (extra.wechat) user["wechat_openid"] = *extra.wechat;
  // This key is present even without a parent, as null, unlike the e-mail, phone and WeChat keys
  // above, which are left out.
  user["parentMatcherDbId"] = a.parent_id ? nlohmann::ordered_json(*a.parent_id) : nlohmann::ordered_json(nullptr);
  return user;
}

std::expected<std::string, std::string> qr_svg_data_url(const std::string& text) {
  // The library allocates the code, so it must be released with QRcode_free. Version 0 lets it
  // choose the smallest size that fits; a null result, as for text that is too long, becomes the
  // error below.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                     &QRcode_free);
  if (!qr) return std::unexpected("cannot encode the QR code");
  const int n = qr->width;
  const int margin = 2;
  std::string path;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Each module is one byte whose lowest bit means dark; the other bits carry layout details
      // and are masked off. A dark module at (0, 0) becomes the unit square M2 2h1v1h-1z, shifted
      // by the margin.
      if (qr->data[y * n + x] & 1) path += fmt::format("M{} {}h1v1h-1z", x + margin, y + margin);
    }
  }
  // The view box counts modules, not pixels: a code 21 wide gives 21 + 2 * 2 = 25. The white
  // rectangle also fills the margin, which readers need around the code.
  std::string svg = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {0} {0}" shape-rendering="crispEdges">)"
      R"(<rect width="{0}" height="{0}" fill="#fff"/><path fill="#111827" d="{1}"/></svg>)",
      n + 2 * margin, path);
  // Base64 keeps the quotes and the # of the colours out of the URL, where # would start a
  // fragment.
  return "data:image/svg+xml;base64," + corvalen::crypto::base64_encode(corvalen::crypto::as_bytes(svg));
}

}  // namespace cloud
