/*
 * Fetches the cloud's invitation list and turns the JSON reply into CloudInvitation records.
 * fetch_cloud_invitations sends the request and hands a successful body to
 * parse_cloud_invitations, which passes each list item to read_invitation. Both levels go through
 * as_object first, so a record may arrive as an object or as a plain array of its values. Errors
 * travel up as text and become an AppError only in the fetch.
 */
#include "commands/matchmaker/invitations.hpp"

#include <fmt/format.h>

#include "domain/http.hpp"
#include "models/json_reader.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

// A record in its array form (its values in declared order) seen as the object form.
std::expected<json, std::string> as_object(const json& v, std::initializer_list<const char*> fields,
                                           std::string_view type_name) {
  // Anything but an array passes through unchanged, so a wrong type is left for the caller's
  // Record::of to judge.
  if (!v.is_array()) return v;
  if (v.size() != fields.size())
    return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", v.size(), type_name,
                                       fields.size()));
  json obj = json::object();
  std::size_t i = 0;
  // Position alone decides the key, so `fields` must keep the order of the array form: ["t",
  // "pending", 7, null, null] gives local_matchmaker_id 7. The length check above keeps v[i++]
  // inside the array.
  for (const char* f : fields) obj[f] = v[i++];
  return obj;
}

std::expected<CloudInvitation, std::string> read_invitation(const json& value) {
  constexpr std::string_view kType = "struct CloudInvitation";
  auto obj = as_object(value, {"invitation_token", "status", "local_matchmaker_id", "matchmaker_name", "account_status"},
                       kType);
  if (!obj) return std::unexpected(obj.error());
  auto r = models::json_reader::Record::of(*obj, kType);
  if (!r) return std::unexpected(r.error());
  auto token = r->text({"invitation_token"});
  if (!token) return std::unexpected(token.error());
  auto status = r->text({"status"});
  if (!status) return std::unexpected(status.error());
  auto id = r->int64({"local_matchmaker_id"});
  if (!id) return std::unexpected(id.error());
  auto name = r->optional_text({"matchmaker_name"});
  if (!name) return std::unexpected(name.error());
  auto account = r->optional_text({"account_status"});
  if (!account) return std::unexpected(account.error());
  // The braces fill the struct in its declared order, which differs from the order read above: id
  // and name come before status.
  return CloudInvitation{*token, *id, *name, *status, *account};
}

}  // namespace

std::expected<std::vector<CloudInvitation>, std::string> parse_cloud_invitations(const std::string& body) {
  constexpr std::string_view kType = "struct CloudInvitationsResponse";
  auto doc = models::json_reader::parse_strict(body);
  if (!doc) return std::unexpected(doc.error());
  auto obj = as_object(*doc, {"invitations"}, kType);
  if (!obj) return std::unexpected(obj.error());
  auto r = models::json_reader::Record::of(*obj, kType);
  if (!r) return std::unexpected(r.error());
  auto list = r->member({"invitations"});
  if (!list) return std::unexpected(list.error());
  // A null pointer means the member is absent, a separate case from the read error above.
  if (!*list) return std::unexpected(std::string("missing field `invitations`"));
  if (!(*list)->is_array()) return std::unexpected(models::json_reader::invalid_type(**list, "a sequence"));
  std::vector<CloudInvitation> out;
  for (const auto& item : **list) {
    auto inv = read_invitation(item);
    // One unreadable item fails the whole list, because delete_matchmaker looks in it for accepted
    // invitations and a shortened list could hide one.
    if (!inv) return std::unexpected(inv.error());
    out.push_back(std::move(*inv));
  }
  return out;
}

AppResult<std::vector<CloudInvitation>> fetch_cloud_invitations(http::Client& client, std::string_view base_url,
                                                                std::string_view token) {
  http::Request req{"GET", without_trailing_slashes(base_url) + "/api/v1/matchmaker-invitations",
                    {bearer_header(token)}, "", std::chrono::seconds(10)};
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
