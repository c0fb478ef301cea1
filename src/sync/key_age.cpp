/*
 * Sorts a key into an age class by subtracting its creation time from a given moment, and names
 * the class.
 */
#include "sync/key_age.hpp"

#include "utils/time.hpp"

namespace corvalen::sync {

std::string_view key_age_name(KeyAgeState state) {
  switch (state) {
    case KeyAgeState::Valid: return "Valid";
    case KeyAgeState::ExpiringSoon: return "ExpiringSoon";
    case KeyAgeState::Expired: return "Expired";
  }
  return "Valid";
}

std::expected<KeyAgeState, std::string> classify_key_age(std::string_view created_at,
                                                         std::chrono::system_clock::time_point now) {
  auto created = timefmt::parse_rfc3339(created_at);
  if (!created) return std::unexpected("Invalid timestamp format: input is not an RFC 3339 date and time: " +
                                       std::string(created_at));
  auto age = now - *created;
  // The longer limit comes first, since an age of 90 days also passes the 83-day test. Exactly 83
  // days is already ExpiringSoon.
  if (age >= kKeyExpiredAfter) return KeyAgeState::Expired;
  if (age >= kKeyExpiringAfter) return KeyAgeState::ExpiringSoon;
  return KeyAgeState::Valid;
}

}  // namespace corvalen::sync
