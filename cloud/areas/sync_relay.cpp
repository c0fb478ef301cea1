// The sync relay and its public-key directory. Every path needs a signed-in, active account (the
// router answers 401, or 403 "ACCOUNT_DISABLED"). An account publishes only its own keys and reads
// the keys of its own agency; it posts envelopes only as itself and only to its parent or to one of
// its direct subordinates; it reads and acknowledges only the envelopes addressed to it, in the
// polling form (receiver_id, processed, "hasMore") or in the cold-boot form (matcherDbId, all=true for
// the whole history, "has_more"). Envelopes are stored as they came (see relay_store.hpp); a
// repeated event id answers 409.
#include <algorithm>
#include <cctype>

#include "areas/areas.hpp"
#include "relay_store.hpp"
#include "utils/crypto.hpp"

namespace cloud {
namespace {

// The relay's limits: the sealed payload in hex (1 MiB characters), the event id, one page, one
// acknowledgement.
constexpr std::size_t kMaxPayloadChars = 1'048'576;
// Counted in hex characters, two per byte, so the smallest accepted payload is 56 characters long.
constexpr std::size_t kMinPayloadChars = 2 * 28;  // nonce and tag of an empty plaintext
// 64 bytes in hex.
constexpr std::size_t kSignatureChars = 128;
constexpr std::size_t kKeyChars = 64;
constexpr std::size_t kMaxEventIdChars = 256;
constexpr std::int64_t kDefaultPageSize = 50;
// A larger limit is cut down to this value and not refused.
constexpr std::int64_t kMaxPageSize = 500;
constexpr std::size_t kMaxAcknowledged = 1000;

// Empty text passes and an odd length is not noticed, so callers check the size themselves. The
// unsigned char parameter is needed because isxdigit is undefined for negative char values.
bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An absent member and one of another type both give nullopt, so callers answer them alike. An
// empty string is returned as a value, and callers that mind must test for it.
std::optional<std::string> text_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only JSON integers are taken; 2.0 is a float and gives nullopt.
std::optional<std::int64_t> integer_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  // The parser holds non-negative integers as unsigned 64-bit values. Without this test
  // 9223372036854775808, one above INT64_MAX, would wrap to a negative id in the conversion below.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

Reply bad_request(std::string_view message) { return Reply::error(400, "BAD_REQUEST", message); }
Reply forbidden(std::string_view message) { return Reply::error(403, "FORBIDDEN", message); }
Reply internal(const std::string& message) { return Reply::error(500, "INTERNAL", message); }

// Whether the two accounts may exchange envelopes: one agency, one the other's direct parent.
bool direct_partners(const Account& a, const Account& b) {
  // The agency must match even where a parent link exists, and an account is no partner of itself.
  if (a.id == b.id || a.tenant_id != b.tenant_id) return false;
  // Only one step up or down counts. If A is the parent of B and B of C, then A and B pass, and so
  // do B and C, but A and C do not; nor do two children of B.
  return (a.parent_id && *a.parent_id == b.id) || (b.parent_id && *b.parent_id == a.id);
}

// Checks go from the shape of the body to ownership, then key format, then the fingerprint, and
// publish_keys is reached only when all of them hold. The answer reports the fingerprint and
// creation time that publish_keys returned.
Reply publish_public_keys(Call& call) {
  auto body = call.json_body();
  if (!body || !body->is_object()) return bad_request("body must be a JSON object");
  auto owner = integer_member(*body, "matchmaker_id");
  auto identity = text_member(*body, "identity_public_key");
  auto ephemeral = text_member(*body, "ephemeral_public_key");
  auto fingerprint = text_member(*body, "key_fingerprint");
  if (!owner || !identity || !ephemeral || !fingerprint)
    return bad_request("matchmaker_id, identity_public_key, ephemeral_public_key and key_fingerprint are required");
  if (*owner != call.me().id) return forbidden("keys may be published only for the signed-in account");
  for (const auto* key : {&*identity, &*ephemeral})
    if (key->size() != kKeyChars || !is_hex(*key)) return bad_request("public keys must be 32 bytes in hex");
  // Keys are stored in lower case whatever case the client sent, so readers get one form.
  std::string identity_hex = lower(*identity);
  auto identity_bytes = corvalen::crypto::hex_decode(identity_hex);
  if (!identity_bytes) return bad_request(identity_bytes.error());
  // The hash covers the 32 decoded bytes, not the 64 hex characters, so a client must hash the raw
  // key. The comparison below lowers the client's text and relies on hex_encode writing lower-case
  // digits.
  std::string expected = corvalen::crypto::hex_encode(corvalen::crypto::sha256(*identity_bytes));
  if (lower(*fingerprint) != expected) return bad_request("key_fingerprint does not match identity_public_key");

  auto keys = publish_keys(call.state, call.me().id, identity_hex, lower(*ephemeral), expected);
  if (!keys) return internal(keys.error());
  return Reply::ok({{"matchmaker_id", call.me().id},
                    {"key_fingerprint", keys->key_fingerprint},
                    {"ephemeral_key_created_at", keys->ephemeral_key_created_at}});
}

Reply read_public_keys(Call& call) {
  std::int64_t id = 0;
  try {
    // The route pattern admits only digits with an optional minus sign, so what can still fail
    // here is the range: 99999999999999999999 makes stoll throw and answers 400.
    id = std::stoll(call.capture(1));
  } catch (const std::exception&) {
    return bad_request("matchmaker id must be an integer");
  }
  // The account is looked up before its keys because the agency check needs its tenant. An unknown
  // account and an account without published keys give the same 404.
  auto owner = call.state.find_account(id);
  if (!owner) return Reply::error(404, "NOT_FOUND", "no public keys for this matchmaker");
  if (owner->tenant_id != call.me().tenant_id) return forbidden("the matchmaker belongs to another agency");
  auto keys = published_keys(call.state, id);
  if (!keys) return internal(keys.error());
  // The result has two layers: the outer one carries a database error, handled above, and the
  // inner one is empty when nothing has been published.
  if (!*keys) return Reply::error(404, "NOT_FOUND", "no public keys for this matchmaker");
  return Reply::ok({{"matchmaker_id", id},
                    {"identity_public_key", (*keys)->identity_public_key},
                    {"ephemeral_public_key", (*keys)->ephemeral_public_key},
                    {"key_fingerprint", (*keys)->key_fingerprint},
                    {"ephemeral_key_created_at", (*keys)->ephemeral_key_created_at}});
}

Reply post_event(Call& call) {
  auto body = call.json_body();
  if (!body || !body->is_object()) return bad_request("body must be a JSON object");
  auto event_id = text_member(*body, "event_id");
  auto sender = integer_member(*body, "sender_id");
  auto receiver = integer_member(*body, "receiver_id");
  auto payload = text_member(*body, "encrypted_payload");
  auto signature = text_member(*body, "signature");
  if (!event_id || !sender || !receiver || !payload || !signature)
    return bad_request("event_id, sender_id, receiver_id, encrypted_payload and signature are required");
  // The length is counted in bytes, so an id with non-ASCII characters reaches the limit with
  // fewer than 256 of them.
  if (event_id->empty() || event_id->size() > kMaxEventIdChars) return bad_request("event_id is empty or too long");
  // The size is tested before the hex scan, so an oversized payload gets its own 413 without being
  // walked through. Exactly 1,048,576 characters still pass.
  if (payload->size() > kMaxPayloadChars)
    return Reply::error(413, "PAYLOAD_TOO_LARGE", "encrypted_payload exceeds 1 MiB characters");
  // An odd count cannot be whole bytes: 56 characters pass, 57 do not.
  if (payload->size() < kMinPayloadChars || payload->size() % 2 != 0 || !is_hex(*payload))
    return bad_request("encrypted_payload must be a sealed blob in hex");
  if (signature->size() != kSignatureChars || !is_hex(*signature))
    return bad_request("signature must be 64 bytes in hex");

  const Account& me = call.me();
  // The sender named in the body must agree with the signed-in account, and the envelope below is
  // then built from the account's own id.
  if (*sender != me.id) return forbidden("sender_id must be the signed-in account");
  auto to = call.state.find_account(*receiver);
  // An unknown receiver and one that is not a partner get the same answer. The null test must come
  // first, as direct_partners needs an account to compare.
  if (!to || !direct_partners(me, *to))
    return forbidden("events go only between a parent and its direct subordinate of one agency");

  // Duplicates are detected by the store's own outcome and not by a lookup beforehand, so there is
  // no gap between a check and the insert in this handler.
  auto stored = store_envelope(call.state, StoredEnvelope{*event_id, me.id, to->id, *payload, *signature, {}});
  if (!stored) return internal(stored.error());
  if (*stored == StoreOutcome::Duplicate) return Reply::error(409, "CONFLICT", "event_id already exists");
  return Reply::ok({{"event_id", *event_id}});
}

// A query parameter as a positive integer; `fallback` when absent.
std::expected<std::int64_t, Reply> positive_param(const httplib::Request& req, const char* name,
                                                  std::int64_t fallback) {
  if (!req.has_param(name)) return fallback;
  std::string text = req.get_param_value(name);
  std::int64_t v = 0;
  try {
    // stoll stops quietly at the first character it cannot use: "12abc" yields 12 with used at 2,
    // while the text has 5 characters. The throw sends that case to the same handler as empty,
    // non-numeric and out-of-range text.
    std::size_t used = 0;
    v = std::stoll(text, &used);
    if (used != text.size()) throw std::invalid_argument(text);
  } catch (const std::exception&) {
    return std::unexpected(bad_request(std::string(name) + " must be an integer"));
  }
  if (v < 1) return std::unexpected(bad_request(std::string(name) + " must be at least 1"));
  return v;
}

// A query parameter as a boolean ("true" or "1", "false" or "0", any letter case); none when absent.
std::expected<std::optional<bool>, Reply> flag_param(const httplib::Request& req, const char* name) {
  // Absence is a value of its own and not false, because list_events treats the two differently.
  if (!req.has_param(name)) return std::optional<bool>{};
  std::string v = lower(req.get_param_value(name));
  if (v == "true" || v == "1") return std::optional<bool>{true};
  if (v == "false" || v == "0") return std::optional<bool>{false};
  return std::unexpected(bad_request(std::string(name) + " must be true or false"));
}

// Two forms: the polling form (receiver_id, processed as a filter; {"events", "hasMore"}) and the
// cold-boot form (matcherDbId; all=true the whole history, processed envelopes included, else the
// unprocessed ones; {"success", "events", "has_more"}).
Reply list_events(Call& call) {
  const auto& req = call.request;
  const Account& me = call.me();
  // The mere presence of matcherDbId selects the cold-boot form, whatever its value, and with it
  // the flag that is read and the shape of the answer.
  const bool history = req.has_param("matcherDbId");
  if (history && (req.has_param("receiver_id") || req.has_param("processed")))
    return bad_request("matcherDbId does not go with receiver_id or processed");
  // With no receiver_id the caller's own id is the fallback, so the ownership check below passes.
  // An explicit id must equal it.
  auto account = positive_param(req, history ? "matcherDbId" : "receiver_id", me.id);
  if (!account) return account.error();
  if (*account != me.id) return forbidden("an account reads only its own events");
  auto flag = flag_param(req, history ? "all" : "processed");
  if (!flag) return flag.error();
  std::optional<bool> processed = *flag;
  // An empty filter means processed and unprocessed alike. The cold-boot form gets it only from
  // all=true; all=false or no flag becomes a filter on false. In the polling form an absent flag
  // leaves the filter empty.
  if (history) processed = flag->value_or(false) ? std::nullopt : std::optional<bool>(false);
  auto limit = positive_param(req, "limit", kDefaultPageSize);
  if (!limit) return limit.error();
  auto page = positive_param(req, "page", 1);
  if (!page) return page.error();

  // The cap applies before paging, so limit=2000&page=2 asks for the second page of 500. A client
  // that counts pages by its own larger limit would skip envelopes.
  auto found = envelopes_for(call.state, me.id, processed, std::min(*limit, kMaxPageSize), *page);
  if (!found) return internal(found.error());
  auto events = nlohmann::ordered_json::array();
  for (const auto& e : found->events) events.push_back(e.to_json());
  if (history) return Reply::ok({{"success", true}, {"events", std::move(events)}, {"has_more", found->has_more}});
  return Reply::ok({{"events", std::move(events)}, {"hasMore", found->has_more}});
}

Reply acknowledge_events(Call& call) {
  auto body = call.json_body();
  if (!body || !body->is_object()) return bad_request("body must be a JSON object");
  auto it = body->find("event_ids");
  if (it == body->end() || !it->is_array()) return bad_request("event_ids must be an array");
  // The bound is tested before any id is copied.
  if (it->size() > kMaxAcknowledged) return bad_request("at most 1000 event ids at once");
  std::vector<std::string> ids;
  // All ids are checked before anything is marked, so one entry that is not text refuses the whole
  // batch and leaves every envelope unchanged. An empty array is accepted and goes on to
  // mark_processed.
  for (const auto& id : *it) {
    if (!id.is_string()) return bad_request("event_ids must be texts");
    ids.push_back(id.get<std::string>());
  }
  // The signed-in account's id goes along with the ids, so the update can be held to envelopes
  // addressed to it.
  auto changed = mark_processed(call.state, call.me().id, ids);
  if (!changed) return internal(changed.error());
  return Reply::ok({{"updated", *changed}});
}

}  // namespace

void add_sync_relay_routes(Router& router) {
  router.post("/api/sync/public-keys", Access::Account, publish_public_keys);
  // The optional minus sign lets a negative id reach the handler, whose lookup answers it, in
  // place of a route mismatch.
  router.get(R"(/api/sync/public-keys/(-?\d+))", Access::Account, read_public_keys);
  router.post("/api/sync/events", Access::Account, post_event);
  router.get("/api/sync/events", Access::Account, list_events);
  router.patch("/api/sync/events/batch", Access::Account, acknowledge_events);
}

}  // namespace cloud
