#include "commands/matchmaker/invitations.hpp"

#include <fmt/format.h>

namespace corvalen {
namespace {

using nlohmann::json;

std::expected<void, std::string> read_text(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
  out = it->get<std::string>();
  return {};
}

std::expected<void, std::string> read_optional_text(const json& obj, const char* key,
                                                    std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
  out = it->get<std::string>();
  return {};
}

}  // namespace

std::expected<std::vector<CloudInvitation>, std::string> parse_cloud_invitations(const std::string& body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("body is not JSON"));
  if (!doc.is_object()) return std::unexpected(std::string("invalid type, expected an object"));
  auto list = doc.find("invitations");
  if (list == doc.end()) return std::unexpected(std::string("missing field `invitations`"));
  if (!list->is_array()) return std::unexpected(std::string("invalid type for `invitations`, expected a sequence"));
  std::vector<CloudInvitation> out;
  for (const auto& item : *list) {
    if (!item.is_object()) return std::unexpected(std::string("invalid type for an invitation, expected an object"));
    CloudInvitation inv;
    auto id = item.find("local_matchmaker_id");
    if (id == item.end()) return std::unexpected(std::string("missing field `local_matchmaker_id`"));
    if (!id->is_number_integer()) {
      return std::unexpected(std::string("invalid type for `local_matchmaker_id`, expected i64"));
    }
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
      return std::unexpected(std::string("invalid value for `local_matchmaker_id`, expected i64"));
    }
    inv.local_matchmaker_id = id->get<std::int64_t>();
    for (auto r : {read_text(item, "invitation_token", inv.invitation_token), read_text(item, "status", inv.status),
                   read_optional_text(item, "matchmaker_name", inv.matchmaker_name),
                   read_optional_text(item, "account_status", inv.account_status)}) {
      if (!r) return std::unexpected(r.error());
    }
    out.push_back(std::move(inv));
  }
  return out;
}

AppResult<std::vector<CloudInvitation>> fetch_cloud_invitations(http::Client& client, std::string_view base_url,
                                                                std::string_view token) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  http::Request req{"GET", fmt::format("{}/api/v1/matchmaker-invitations", base_url),
                    {{"Authorization", fmt::format("Bearer {}", token)}}, "", std::chrono::seconds(10)};
  auto reply = client.send(req);
  if (!reply) return fail(AppError::http(fmt::format("查询云端邀请列表失败: {}", reply.error().message)));
  if (!reply->ok()) {
    return fail(AppError::http(fmt::format("查询云端邀请列表失败 (HTTP {}): {}", reply->status, reply->body)));
  }
  auto list = parse_cloud_invitations(reply->body);
  if (!list) return fail(AppError::http(fmt::format("解析云端邀请列表失败: {}", list.error())));
  return std::move(*list);
}

}  // namespace corvalen
