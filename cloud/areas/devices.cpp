// Device registration and the account's device list, within the tenant's per-account limit.
#include <fmt/format.h>

#include "areas/areas.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;

// The longest text of a registration kept for a device (in bytes: a device id, its name, its
// platform, its public key are far shorter); every device list of the account carries them all.
constexpr std::size_t kMaxDeviceTextBytes = 512;

// A member that is absent, null or not a string gives nullopt, so a caller cannot tell a wrongly
// typed field from one not sent. An empty string is returned as it is.
std::optional<std::string> text_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first of the registration's texts past kMaxDeviceTextBytes, or none.
std::optional<std::string_view> too_long_member(const nlohmann::json& body) {
  for (const char* key : {"device_id", "device_name", "platform", "public_key"}) {
    auto it = body.find(key);
    // Only strings are measured, so other types pass here and text_member later reads them as
    // absent. A text of exactly 512 bytes is accepted, one of 513 is named. The returned view
    // points at a string literal and stays valid after the call.
    if (it != body.end() && it->is_string() && it->get_ref<const std::string&>().size() > kMaxDeviceTextBytes) return key;
  }
  return std::nullopt;
}

// Validates the body, lets device_standing and device_limit_reached decide whether this account
// may register the device, then inserts the row or refreshes the existing one. Registering the
// same device_id again therefore updates it and adds no second row.
Reply register_device(Call& call) {
  auto body = call.json_body();
  if (!body || !body->is_object()) return Reply::error(400, "BAD_REQUEST", "body must be a JSON object");
  if (auto key = too_long_member(*body))
    return Reply::error(400, "BAD_REQUEST", fmt::format("{} exceeds {} bytes", *key, kMaxDeviceTextBytes));
  auto device_id = text_member(*body, "device_id");
  if (!device_id || device_id->empty()) return Reply::error(400, "BAD_REQUEST", "device_id is required");
  auto name = text_member(*body, "device_name");
  auto platform = text_member(*body, "platform");
  auto public_key = text_member(*body, "public_key");
  const Account& me = call.me();

  // The id is known to be non-empty here, so Missing cannot come back. For a device already
  // registered this call also moves last_seen_at.
  auto standing = device_standing(call.state, me.id, device_id);
  if (standing == DeviceStanding::Unknown) return device_lookup_failed();
  if (standing == DeviceStanding::Revoked) return Reply::error(403, "DEVICE_REVOKED", "device has been revoked");
  // Only a new device is held to the limit: an account at its limit can still register a known
  // device again, because that adds no row.
  if (standing == DeviceStanding::Unregistered && device_limit_reached(call.state, me))
    return Reply::error(403, "DEVICE_LIMIT_REACHED", "the account has reached its device limit");

  std::string now = now_text();
  // On conflict the update leaves out created_at and revoked, so the first registration time and
  // the revocation mark survive a repeated registration.
  auto created = call.state.with_db([&](Connection& conn) -> std::expected<std::string, std::string> {
    auto r = conn.execute(
        "INSERT INTO devices (account_id, device_id, device_name, platform, public_key, created_at, last_seen_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(account_id, device_id) DO UPDATE SET "
        "device_name = excluded.device_name, platform = excluded.platform, public_key = excluded.public_key, "
        "last_seen_at = excluded.last_seen_at",
        me.id, *device_id, name, platform, public_key, now, now);
    if (!r) return std::unexpected(r.error());
    // Read back because after a conflict the stored time is the earlier one, not now.
    auto c = conn.query_text("SELECT created_at FROM devices WHERE account_id = ? AND device_id = ?", me.id,
                             *device_id);
    if (!c) return std::unexpected(c.error());
    return c->value_or(now);
  });
  if (!created) return Reply::error(500, "INTERNAL", created.error());
  nlohmann::ordered_json reply = {{"device_id", *device_id}};
  // The key is present in the reply even without a name, as an explicit null.
  reply["device_name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
  reply["created"] = *created;
  return Reply::ok(reply);
}

Reply list_devices(Call& call) {
  auto devices = call.state.with_db([&](Connection& conn) -> std::expected<nlohmann::ordered_json, std::string> {
    // Revoked devices are selected too, and the reply flags them. The rowid settles the order of
    // devices with equal created_at.
    auto st = conn.prepare(
        "SELECT device_id, device_name, platform, revoked, last_seen_at, created_at FROM devices "
        "WHERE account_id = ? ORDER BY created_at, rowid");
    if (!st) return std::unexpected(st.error());
    st->bind_all(call.me().id);
    auto out = nlohmann::ordered_json::array();
    // The column numbers follow the order of the SELECT list, so the two must change together.
    auto r = for_each_row(*st, [&](corvalen::db::Statement& row) {
      out.push_back({{"device_id", row.get_text(0)}, {"device_name", nullable_text(row, 1)},
                     {"platform", nullable_text(row, 2)}, {"revoked", row.get_int(3) != 0},
                     {"last_seen_at", nullable_text(row, 4)}, {"created", row.get_text(5)}});
    });
    if (!r) return std::unexpected(r.error());
    return out;
  });
  if (!devices) return Reply::error(500, "INTERNAL", devices.error());
  return Reply::ok({{"devices", *devices}});
}

}  // namespace

Reply device_lookup_failed() { return Reply::error(500, "INTERNAL", "the device could not be looked up"); }

// Besides looking the device up, this records the visit: a registered device gets a new
// last_seen_at on each call.
DeviceStanding device_standing(CloudState& state, std::int64_t account_id, const std::optional<std::string>& device_id) {
  if (!device_id || device_id->empty()) return DeviceStanding::Missing;
  return state.with_db([&](Connection& conn) {
    auto revoked = conn.query_int("SELECT revoked FROM devices WHERE account_id = ? AND device_id = ?", account_id,
                                  *device_id);
    // Three outcomes are told apart in this order: the query failed, it found no row, or it gave
    // the revoked flag.
    if (!revoked) return DeviceStanding::Unknown;
    if (!*revoked) return DeviceStanding::Unregistered;
    // Returning before the update keeps a revoked device's last_seen_at unchanged.
    if (**revoked != 0) return DeviceStanding::Revoked;
    (void)conn.execute("UPDATE devices SET last_seen_at = ? WHERE account_id = ? AND device_id = ?", now_text(),
                       account_id, *device_id);
    // The update's result is ignored, so failing to store the time does not change the standing.
    return DeviceStanding::Registered;
  });
}

// Revoked devices do not count. With a limit of 3, three unrevoked devices already make this true,
// so a fourth is refused.
bool device_limit_reached(CloudState& state, const Account& account) {
  return state.with_db([&](Connection& conn) {
    auto limit = conn.query_int("SELECT device_limit FROM tenants WHERE id = ?", account.tenant_id);
    auto used = conn.query_int("SELECT COUNT(*) FROM devices WHERE account_id = ? AND revoked = 0", account.id);
    if (!limit || !*limit || !used || !*used) return false;
    return **used >= **limit;
  });
}

void add_device_routes(Router& router) {
  router.post("/api/v1/auth/register-device", Access::Account, register_device);
  router.get("/api/v1/auth/devices", Access::Account, list_devices);
}

}  // namespace cloud
