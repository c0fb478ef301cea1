// Login channels of the stand-in: the e-mail addresses (and phone numbers) bound to accounts, the
// codes it would have sent (its outbox, read by tests and scripts, never by the public API), and
// WeChat QR scenes, whose scan a phone would confirm (`qr-scan` plays it).
// Thread-safe through CloudState.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "state.hpp"

namespace cloud {

// Binds `email` (lower-cased, trimmed) to the account; an address bound elsewhere moves over.
std::expected<void, std::string> bind_email(CloudState& state, std::int64_t account_id, const std::string& email);

// Every code the service "sent", oldest first: one {"channel","target","code","at"} object each.
std::expected<std::vector<nlohmann::ordered_json>, std::string> outbox_entries(CloudState& state);

// Marks the QR scene as scanned and confirmed by the account; fails for an unknown, expired or
// already used scene and for an unknown account.
std::expected<void, std::string> scan_qr_scene(CloudState& state, const std::string& scene, std::int64_t account_id);

// The user record the login paths answer with.
nlohmann::ordered_json user_record(CloudState& state, const Account& account);

// A data: URL of an SVG image of the QR code of `text`.
std::expected<std::string, std::string> qr_svg_data_url(const std::string& text);

}  // namespace cloud
