// The agency's staff invitations as the cloud service reports them: the records of its reply and
// the read of the list. Changes nothing locally. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "utils/http_client.hpp"

namespace corvalen {

struct CloudInvitation {
  std::string invitation_token;
  std::int64_t local_matchmaker_id = 0;
  std::optional<std::string> matchmaker_name;
  std::string status;  // "used" once the invitee accepted
  std::optional<std::string> account_status;
};

// Reads {"invitations": [...]} strictly: a missing required member or a wrong type fails with the
// reader's text.
std::expected<std::vector<CloudInvitation>, std::string> parse_cloud_invitations(const std::string& body);

// GET {base without trailing "/"}/api/v1/matchmaker-invitations with the bearer token (10 s limit):
// the invitations in the cloud's order, or HTTP_ERROR with the transport, status or reading failure.
AppResult<std::vector<CloudInvitation>> fetch_cloud_invitations(http::Client& client, std::string_view base_url,
                                                                std::string_view token);

}  // namespace corvalen
