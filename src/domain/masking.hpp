// Masking of clients for viewers who may not see them in full: the masked form of a name (surname
// plus "先生" / "女士" / "客户", "神秘客户" for an empty name), of a contact value, and of a whole
// client, either a `Member` record or a client's detail object. Used by the AI prompt builders,
// the match history and the member detail read. Masking never shows a whole contact value.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/member.hpp"

namespace corvalen {

// The surname (two characters for the 31 compound surnames, else one; not trimmed) and the form
// of address for the gender text "male" / "female" / anything else; "神秘客户" for an empty name.
std::string mask_client_name(std::string_view name, std::string_view gender);

// A contact value masked by its length in characters: 11 or more keep the first 3 and last 4
// around "****"; 7 to 10 keep the first 2 and last 2 around "****"; 6 or fewer give "***".
std::string mask_contact_value(std::string_view value);

// One contact entry of a masked client: a non-empty text under "phone" by mask_contact_value,
// under the other contact keys "***"; a value that is neither text nor null "***"; null and the
// empty text stay as they are.
nlohmann::json mask_contact_json(std::string_view key, const nlohmann::json& value);

// Masks `member` in place when a viewer is given and does not own it (no owner counts as another's):
// the name, and the contact values inside a JSON extended profile (a text that is not JSON stays).
// Sets is_masked to whether it masked.
void mask_profile_json(models::Member& member, std::optional<std::int64_t> viewer_id);

// Masks a client's detail object in place when `restricted` and the owner is not the viewer: a
// non-empty "name" with its "gender", and the contact keys. Sets "isMasked" on an object. Returns
// whether the view counts as masked (also for a value that is not an object, which stays as it is).
bool mask_member_view(nlohmann::json& view, std::optional<std::int64_t> owner_id, bool restricted,
                      std::int64_t viewer_id);

}  // namespace corvalen
