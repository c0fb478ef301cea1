// The client profile that travels with a match work order: `ProfileSnapshot` (the seven
// whitelisted profile fields of one client) and `ClientSnapshot`, the text kept in
// match_work_orders.peer_profile_snapshot by a device that holds the work order but not that
// client's member row. The work-order views read it for the client they cannot join locally.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvalen::sync {

struct ProfileSnapshot {
  std::optional<std::string> name{};
  std::optional<std::string> gender{};
  std::optional<std::string> birth_date{};
  std::optional<std::int64_t> annual_income{};
  std::optional<std::string> highest_education{};
  std::optional<std::int64_t> height{};
  std::optional<std::string> avatar_url{};

  // The seven keys in ascending byte order, an absent field as null.
  nlohmann::json to_json() const;

  bool operator==(const ProfileSnapshot&) const = default;
};

// The profile read from any JSON value: texts only when they are JSON strings, the two numbers
// only when they are JSON integers within the signed 64-bit range; everything else is absent.
// Anything but an object gives an all-absent profile. Never fails.
ProfileSnapshot profile_snapshot_from_json(const nlohmann::json& value);

struct ClientSnapshot {
  std::string client_uid;  // never empty
  ProfileSnapshot profile;
  std::optional<std::string> captured_at;
};

// The compact JSON text {"captured_at","client_uid","profile"}. Never fails.
std::string build_client_snapshot(std::string_view client_uid, const ProfileSnapshot& profile,
                                  std::string_view captured_at);

// The stored text as a snapshot; none when it is not JSON, when "client_uid" is not a non-empty
// text, or when "profile" is missing. A "captured_at" that is not a text reads as absent.
std::optional<ClientSnapshot> parse_client_snapshot(std::string_view text);

}  // namespace corvalen::sync
