// The account's cloud salt: 32 random bytes made on first request, handed out to the account's
// registered devices with a lease expiry and the tenant's feature switches; a revoked salt is refused.
#include "areas/areas.hpp"

#include "utils/crypto.hpp"
#include "utils/time.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;

// How long a handed-out salt stays valid on the device before it must be fetched again.
constexpr std::int64_t kSaltLeaseSeconds = 30 * 24 * 3600;

// The device check runs before any database work, so a refused request never creates a salt row.
// After it, a single with_db call inserts a salt if there is none and reads back the stored one.
Reply fetch_salt(Call& call) {
  const Account& me = call.me();
  switch (device_standing(call.state, me.id, call.header("X-Device-Id"))) {
    case DeviceStanding::Registered:
      break;
    case DeviceStanding::Revoked:
      return Reply::error(403, "DEVICE_REVOKED", "device has been revoked");
    case DeviceStanding::Unknown:
      return device_lookup_failed();
    // A missing header and an unregistered device share one path. The limit check only picks the
    // message, so a device is not told to register when the account has no room for it.
    case DeviceStanding::Missing:
    case DeviceStanding::Unregistered:
      if (device_limit_reached(call.state, me))
        return Reply::error(403, "DEVICE_LIMIT_REACHED", "the account has reached its device limit");
      return Reply::error(403, "DEVICE_NOT_REGISTERED", "register this device first");
  }

  struct SaltRow {
    std::string hex;
    bool revoked = false;
    bool plaintext_v2 = false;
  };
  auto row = call.state.with_db([&](Connection& conn) -> std::expected<SaltRow, std::string> {
    auto made = corvalen::crypto::hex_encode(corvalen::crypto::random_bytes(32));
    // A fresh candidate is made on every call but kept only when the account has no row yet, which
    // relies on account_id being unique in salts. A revoked row also blocks the insert, so
    // fetching again does not replace a revoked salt.
    if (auto r = conn.execute("INSERT OR IGNORE INTO salts (account_id, salt_hex, created_at) VALUES (?, ?, ?)", me.id,
                              made, now_text());
        !r)
      return std::unexpected(r.error());
    // The salt is read back because the stored value may be an older one than the candidate in
    // made. Each table is pinned by its own id, so the join yields one row, or none if the tenant
    // is absent.
    auto st = conn.prepare(
        "SELECT s.salt_hex, s.revoked, t.sensitive_plaintext_v2 FROM salts s, tenants t "
        "WHERE s.account_id = ? AND t.id = ?");
    if (!st) return std::unexpected(st.error());
    st->bind_all(me.id, me.tenant_id);
    auto step = st->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::unexpected(std::string("salt row missing"));
    return SaltRow{st->get_text(0), st->get_int(1) != 0, st->get_int(2) != 0};
  });
  if (!row) return Reply::error(500, "INTERNAL", row.error());
  if (row->revoked) return Reply::error(401, "SALT_REVOKED", "the cloud salt of this account has been revoked");

  // The expiry is counted from now on each fetch and is not stored: 30 * 24 * 3600 is 2,592,000
  // seconds, so every successful fetch starts a new 30-day lease.
  auto expires = std::chrono::system_clock::now() + std::chrono::seconds(kSaltLeaseSeconds);
  return Reply::ok({{"salt", row->hex},
                    {"expires_at", corvalen::timefmt::rfc3339_utc_seconds(expires)},
                    {"revoked", false},
                    {"tenant_features", {{"sensitive_plaintext_v2", row->plaintext_v2}}}});
}

}  // namespace

void add_salt_routes(Router& router) { router.get("/api/v1/auth/db-salt", Access::Account, fetch_salt); }

}  // namespace cloud
