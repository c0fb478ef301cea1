// Invitation placeholders: the "未激活" matchmaker row an administrator creates when inviting a new
// staff member (its id is the one the cloud invitation carries), and its removal while nobody has
// taken the invitation over, which voids the row's pending cloud invitations first. Called by the
// IPC commands registered here; no state of its own, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/pool.hpp"
#include "error.hpp"

namespace corvalen {

class Catalogue;

struct CreateMatchmakerInvitationPayload {
  std::optional<std::string> name;
};
std::expected<CreateMatchmakerInvitationPayload, std::string> read_create_invitation_payload(const nlohmann::json& v);

struct InvitationPlaceholder {
  std::int64_t id = 0;
  std::string name;
};
// {"id","name"}.
void to_json(nlohmann::ordered_json& j, const InvitationPlaceholder& p);

// The name of a new placeholder when none is given: "新红娘", else "新红娘A".."新红娘Z", else
// "新红娘2", "新红娘3"..., the first that no text of `taken` equals exactly.
std::string generate_placeholder_name(const std::set<std::string, std::less<>>& taken);

// Inserts the placeholder row (administrators only) with the trimmed given name or a generated one.
AppResult<InvitationPlaceholder> create_matchmaker_invitation(const SharedPool& shared,
                                                              const CreateMatchmakerInvitationPayload& payload);

// Removes placeholder `id` (administrators only): refused unless the row is "未激活", while one of
// its cloud invitations was claimed or used, and while it holds clients or open work orders; its
// pending invitations are voided on the cloud the core itself resolves, with `auth_token`.
AppResult<void> delete_matchmaker(const SharedPool& shared, std::int64_t id, const std::string& auth_token);

// Commands create_matchmaker_invitation and delete_matchmaker.
void register_matchmaker_placeholder_commands(Catalogue& catalogue);

}  // namespace corvalen
