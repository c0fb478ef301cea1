// Login channels of the stand-in: the e-mail addresses (and phone numbers) bound to accounts, the
// codes it would have sent (its outbox, read by tests and scripts, never by the public API), and
// WeChat QR scenes, whose scan a phone would confirm (`qr-scan` plays it).
// Thread-safe through CloudState.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state.hpp"

namespace cloud {

// The target in its stored form (trimmed; an e-mail address lower-cased; a mainland mobile number
// with its "+86"), or none when it is not a valid one for the channel ("email" or "sms").
std::optional<std::string> normal_login_target(const std::string& channel, const std::string& raw);

// Writes a new code for the target to the outbox, valid for ten minutes and only for `purpose`'s
// checks where those ask for one; none, or the seconds to wait when the target had a code of that
// purpose less than a minute ago.
std::expected<std::optional<std::int64_t>, std::string> issue_login_code(CloudState& state, const std::string& channel,
                                                                         const std::string& target,
                                                                         const std::string& purpose);

// Checks `code` against the newest open code of the target (of `purpose` when one is given) and
// spends it when it matches; a wrong guess counts, and the fifth spends the code, so six digits
// cannot be walked through.
enum class CodeCheck { Match, Wrong, None };
std::expected<CodeCheck, std::string> check_login_code(CloudState& state, const std::string& channel,
                                                       const std::string& target, const std::string& code,
                                                       const std::optional<std::string>& purpose = std::nullopt);

// The account a login channel's target is bound to.
std::optional<Account> account_for_target(CloudState& state, const std::string& channel, const std::string& target);

// Binds `email` (lower-cased, trimmed) to the account; an address bound elsewhere moves over.
std::expected<void, std::string> bind_email(CloudState& state, std::int64_t account_id, const std::string& email);

// Every code the service "sent", oldest first: one {"channel","target","code","at"} object each.
std::expected<std::vector<nlohmann::ordered_json>, std::string> outbox_entries(CloudState& state);

// Marks the QR scene as scanned and confirmed by the account; fails for an unknown, expired or
// already used scene and for an unknown account. An invitation's scene is scanned by someone who
// has no account yet: `account_id` none, and only such a scene takes it. A binding scene is scanned
// by a WeChat user: none is one without an account, who becomes bound to the scene's owner; the
// WeChat of another account is refused. An unbinding scene must be scanned by its owner's WeChat.
// Scans of binding scenes are pushed to the owner's notification stream as "qr_scan" events.
std::expected<void, std::string> scan_qr_scene(CloudState& state, const std::string& scene,
                                               std::optional<std::int64_t> account_id);

// The purpose a scene's "qr_scan" events carry, as the page names it, for the stored one ("login",
// "invitation", "bind", "unbind").
std::string page_scene_purpose(std::string_view stored);

// The user record the login paths answer with.
nlohmann::ordered_json user_record(CloudState& state, const Account& account);

// A data: URL of an SVG image of the QR code of `text`.
std::expected<std::string, std::string> qr_svg_data_url(const std::string& text);

}  // namespace cloud
