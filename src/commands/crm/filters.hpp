// The two JSON texts a member write stores beside the plain columns: the extended profile (the
// keys of models::extra_profile_keys, the four contact values last, still in plain text here: the
// write passes the object to encrypt_sensitive_fields before storing it) and the mate preferences
// (models::mate_preference_keys). Each builder copies the input's value for every key of its list,
// null where the input has none, and nothing else. Pure; thread-safe.
#pragma once

#include <nlohmann/json.hpp>

namespace corvalen {

// The extended profile of a member input (any JSON value; a non-object gives all nulls).
nlohmann::json build_extra_profile(const nlohmann::json& input);
// The mate preferences of a member input.
nlohmann::json build_mate_preferences(const nlohmann::json& input);

}  // namespace corvalen
