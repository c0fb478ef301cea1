// The age classes of an ephemeral key, counted from its creation time: Valid under 83 days,
// ExpiringSoon from 83 up to 90 days, Expired from 90 days. Shared by the own-key check before a
// seal or a poll and the receiver-key gate of a seal. Pure; thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace corvalen::sync {

enum class KeyAgeState { Valid, ExpiringSoon, Expired };

inline constexpr std::chrono::seconds kKeyExpiringAfter{7'171'200};  // 83 days
inline constexpr std::chrono::seconds kKeyExpiredAfter{7'776'000};   // 90 days

// "Valid", "ExpiringSoon", "Expired": the names shown in messages.
std::string_view key_age_name(KeyAgeState state);

// The class of a key created at `created_at` (RFC 3339), seen at `now`; a creation time in the
// future is Valid. "Invalid timestamp format: {}" when the text is not RFC 3339.
std::expected<KeyAgeState, std::string> classify_key_age(
    std::string_view created_at, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace corvalen::sync
