// What a save of the client edit form changes: the page sends the record as the user left it
// together with the values the form was loaded with, and a key counts as edited only where the two
// differ, with the empty text, null and an absent key equal for that comparison (an empty WeChat
// sent back as "" is no edit; a value the user cleared is one). The record written is the current
// stored one with the user's edits laid over it, so that a colleague's change made while the form
// was open is kept wherever the user did not edit the same key. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalen {

// The form keys a member save writes, in the form's order: the 25 plain columns (status and the
// avatar among them), the extended-profile keys (the four contact values included) and the
// mate-preference keys (models/member_fields).
const std::vector<std::string_view>& member_form_keys();

// Whether two form values are the same for the edit comparison: equal JSON, or both empty (absent,
// null or the empty text).
bool same_form_value(const nlohmann::json* a, const nlohmann::json* b);

struct MemberSavePlan {
  // The form the write stores: the sent form (its matchmakerId and other keys) with every written
  // key taken from the current record unless the user edited it. A contact value the user cleared
  // by leaving its key out is sent as the empty text, which clears it.
  nlohmann::json form;
  // Keys the user edited to a value the current record does not hold yet.
  std::vector<std::string> edited;
  // Keys changed since the form was loaded (by a colleague, a sync or another path) that the user
  // did not edit: the current value is kept.
  std::vector<std::string> kept;
  // Keys both changed to different values: the user's value is written (the newer change).
  std::vector<std::string> contested;
};

// The plan of one save: `sent` is the form as saved, `loaded` the values the form was loaded with,
// `current` the stored record in the same shape (the detail object with its contact values opened).
MemberSavePlan plan_member_save(const nlohmann::json& sent, const nlohmann::json& loaded,
                                const nlohmann::json& current);

}  // namespace corvalen
