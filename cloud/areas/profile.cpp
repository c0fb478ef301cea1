// The logged-in user's own profile: display name, avatar and monthly AI quota (with the calls the
// AI proxy answered this month), the meta data the
// desktop reports (version, last activity), and the user's feedback.
#include "ai_proxy.hpp"
#include "areas/areas.hpp"
#include "login.hpp"
#include "utils/crypto.hpp"
#include "utils/json_text.hpp"

namespace cloud {
namespace {

using corvalen::db::Connection;

// The limit reported for an account that has no quota of its own.
constexpr std::int64_t kUnlimitedQuota = -1;

std::int64_t energy_quota(CloudState& state, std::int64_t account_id) {
  return state.with_db([&](Connection& conn) {
    // The first value_or covers a query that failed, the second one that gave no value; both end
    // in the unlimited quota.
    return conn.query_int("SELECT energy_quota FROM account_profiles WHERE account_id = ?", account_id)
        .value_or(std::nullopt)
        .value_or(kUnlimitedQuota);
  });
}

Reply profile_of(Call& call) {
  // Reads the account again instead of answering from call.me(), so the reply that ends
  // patch_profile shows the name just written.
  auto account = call.state.find_account(call.me().id);
  if (!account) return Reply::error(401, "UNAUTHORIZED", "unknown account");
  nlohmann::ordered_json body = user_record(call.state, *account);
  body["energy_quota"] = energy_quota(call.state, account->id);
  return Reply::ok(body);
}

Reply patch_profile(Call& call) {
  auto body = call.json_body();
  if (!body || !body->is_object()) return Reply::error(400, "BAD_REQUEST", "body must be a JSON object");
  auto nickname = body->find("nickname");
  auto avatar = body->find("avatar");
  // Both fields are checked before anything is written, so a bad avatar leaves the name untouched
  // too. An absent field is left alone, while a JSON null counts as present and is refused. An
  // empty avatar passes; an empty nickname does not.
  if (nickname != body->end() && (!nickname->is_string() || nickname->get<std::string>().empty()))
    return Reply::error(400, "BAD_REQUEST", "nickname must be a non-empty text");
  if (avatar != body->end() && !avatar->is_string()) return Reply::error(400, "BAD_REQUEST", "avatar must be a text");
  std::int64_t id = call.me().id;
  auto r = call.state.with_db([&](Connection& conn) -> std::expected<void, std::string> {
    if (nickname != body->end()) {
      if (auto r = conn.execute("UPDATE accounts SET name = ? WHERE id = ?", nickname->get<std::string>(), id); !r)
        return std::unexpected(r.error());
    }
    if (avatar != body->end()) {
      // The name is in accounts, the avatar in account_profiles, where the account may have no row
      // yet. The upsert creates it or changes just the avatar, leaving quota and version as they
      // were.
      if (auto r = conn.execute(
              "INSERT INTO account_profiles (account_id, avatar) VALUES (?, ?) "
              "ON CONFLICT(account_id) DO UPDATE SET avatar = excluded.avatar",
              id, avatar->get<std::string>());
          !r)
        return std::unexpected(r.error());
    }
    return {};
  });
  if (!r) return Reply::error(500, "INTERNAL", r.error());
  return profile_of(call);
}

constexpr std::size_t kMaxFeedbackImages = 5;
// 10 * 1024 * 1024 is 10485760 bytes, applied to each file and not to their sum.
constexpr std::size_t kMaxFeedbackImageBytes = 10 * 1024 * 1024;

bool is_feedback_file_type(const std::string& type) {
  return type.starts_with("image/") || type == "application/pdf";
}

struct FeedbackImage {
  std::string name, content_type, bytes;
};

// The feedback as the page sends it: a multipart form (fields feedback_type, content,
// contact_info; the screenshots as files "images"), or the older JSON body that names its
// screenshots only (image_paths).
Reply feedback(Call& call) {
  const auto& req = call.request;
  // Both request forms are brought into this one JSON object, so the checks of type and content
  // below serve them alike.
  std::optional<nlohmann::json> body;
  std::vector<FeedbackImage> images;
  if (req.is_multipart_form_data()) {
    body = nlohmann::json::object();
    // A field that was not sent stays out of the object and reads as empty text later: that
    // refuses the type and the content but is accepted for contact_info.
    for (const char* k : {"feedback_type", "content", "contact_info"}) {
      if (req.has_file(k)) (*body)[k] = req.get_file_value(k).content;
    }
    // Several files share the field name "images", so the whole range of that key is walked;
    // get_file_value would give just one of them.
    auto [first, last] = req.files.equal_range("images");
    for (auto it = first; it != last; ++it) {
      const auto& f = it->second;
      if (f.content.empty() || f.content.size() > kMaxFeedbackImageBytes)
        return Reply::error(400, "BAD_REQUEST", "each screenshot must hold 1 byte to 10 MiB");
      if (!is_feedback_file_type(f.content_type))
        return Reply::error(400, "BAD_REQUEST", "screenshots must be images or PDF files");
      images.push_back({f.filename, f.content_type, f.content});
    }
    // Counted after the loop: five files pass, a sixth is refused, and nothing has been stored by
    // then.
    if (images.size() > kMaxFeedbackImages) return Reply::error(400, "BAD_REQUEST", "at most 5 screenshots");
  } else {
    body = call.json_body();
  }
  if (!body || !body->is_object()) return Reply::error(400, "BAD_REQUEST", "body must be a JSON object");
  // A missing field and one that is not a text both read as empty.
  auto text = [&](const char* k) {
    auto it = body->find(k);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string type = text("feedback_type");
  std::string content = text("content");
  if (type != "suggestion" && type != "bug" && type != "other")
    return Reply::error(400, "BAD_REQUEST", "feedback_type must be suggestion, bug or other");
  // 500 characters of the form, counted as UTF-8 code points.
  std::size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted. "é" is C3 A9: C3 & C0 is
  // C0 and adds 1, A9 & C0 is 80 and adds 0, so the two bytes count as one character.
  for (unsigned char c : content) chars += (c & 0xC0) != 0x80;
  if (chars == 0 || chars > 500) return Reply::error(400, "BAD_REQUEST", "content must hold 1 to 500 characters");
  std::string names;
  // Either way the column receives a JSON array as text, "[]" when there is nothing to name, which
  // feedback_entries parses back.
  if (req.is_multipart_form_data()) {
    auto list = nlohmann::json::array();
    for (const auto& i : images) list.push_back(i.name);
    names = list.dump();
  } else {
    auto paths = body->find("image_paths");
    names = paths != body->end() && paths->is_array() ? paths->dump() : "[]";
  }
  // Kept apart from the transaction around it: its early returns on an error land in the caller,
  // which can then roll back.
  auto store_feedback = [&](Connection& conn) -> std::expected<void, std::string> {
    if (auto r = conn.execute(
            "INSERT INTO feedback (account_id, feedback_type, content, contact_info, image_paths, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            call.me().id, type, content, text("contact_info"), names, now_text());
        !r)
      return std::unexpected(r.error());
    // Must be read before the loop, since each insert of a screenshot sets a new last row id.
    std::int64_t id = conn.last_insert_rowid();
    for (const auto& i : images) {
      if (auto r = conn.execute(
              "INSERT INTO feedback_images (feedback_id, file_name, content_type, size, data_base64) "
              "VALUES (?, ?, ?, ?, ?)",
              id, i.name, i.content_type, static_cast<std::int64_t>(i.bytes.size()),
              corvalen::crypto::base64_encode(corvalen::crypto::as_bytes(i.bytes)));
          !r)
        return std::unexpected(r.error());
    }
    return {};
  };
  auto r = call.state.with_db([&](Connection& conn) -> std::expected<void, std::string> {
    // The feedback and its screenshots are kept together or not at all.
    if (auto r = conn.execute("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    // After BEGIN no path may leave before ROLLBACK or COMMIT has been tried, or the connection
    // would keep its transaction open for the next user of with_db.
    auto stored = store_feedback(conn);
    if (!stored) {
      (void)conn.execute("ROLLBACK");
      return stored;
    }
    if (auto r = conn.execute("COMMIT"); !r) return std::unexpected(r.error());
    return {};
  });
  if (!r) return Reply::error(500, "INTERNAL", r.error());
  return Reply::ok({{"success", true}});
}

}  // namespace

// Lists all accounts' feedback, oldest first. Each screenshot is described by its name, type, size
// and SHA-256, without its bytes.
std::expected<nlohmann::ordered_json, std::string> feedback_entries(CloudState& state) {
  return state.with_db([&](Connection& conn) -> std::expected<nlohmann::ordered_json, std::string> {
    auto out = nlohmann::ordered_json::array();
    auto st = conn.prepare(
        "SELECT id, account_id, feedback_type, content, contact_info, image_paths, created_at FROM feedback ORDER BY id");
    if (!st) return std::unexpected(st.error());
    // The entries are collected first, each with an empty image list; the loop after this fills
    // the lists with one query per entry, using the id stored in it.
    auto r = for_each_row(*st, [&](corvalen::db::Statement& row) {
      out.push_back({{"id", row.get_int(0)},
                     {"account_id", row.get_int(1)},
                     {"feedback_type", row.get_text(2)},
                     {"content", row.get_text(3)},
                     {"contact_info", row.get_text(4)},
                     {"image_paths", corvalen::json_text::parse_ordered_or_discarded(row.get_text(5))},
                     {"created_at", row.get_text(6)},
                     {"images", nlohmann::ordered_json::array()}});
    });
    if (!r) return std::unexpected(r.error());
    for (auto& entry : out) {
      auto images = conn.prepare(
          "SELECT file_name, content_type, size, data_base64 FROM feedback_images WHERE feedback_id = ? ORDER BY id");
      if (!images) return std::unexpected(images.error());
      images->bind(1, entry["id"].get<std::int64_t>());
      auto listed = for_each_row(*images, [&](corvalen::db::Statement& row) {
        // The hash is taken over the decoded bytes, so it can be compared with that of the
        // original file. Text that does not decode is hashed as empty.
        auto bytes = corvalen::crypto::base64_decode(row.get_text(3)).value_or(corvalen::crypto::Bytes{});
        entry["images"].push_back({{"name", row.get_text(0)},
                                   {"content_type", row.get_text(1)},
                                   {"size", row.get_int(2)},
                                   {"sha256", corvalen::crypto::hex_encode(corvalen::crypto::sha256(corvalen::crypto::ByteView(bytes.data(), bytes.size())))}});
      });
      if (!listed) return std::unexpected(listed.error());
    }
    return out;
  });
}

void add_profile_routes(Router& router) {
  router.get("/api/user/profile", Access::Account, profile_of);
  router.patch("/api/user/profile", Access::Account, patch_profile);
  router.post("/api/v1/feedback", Access::Account, feedback);
  // `limit` is -1 for an account without a quota of its own, so a reader must not take it for a
  // number of calls.
  router.get("/api/user-credits", Access::Account, [](Call& call) {
    return Reply::ok({{"quota",
                       {{"limit", energy_quota(call.state, call.me().id)},
                        {"used", ai_calls_this_month(call.state, call.me().id)}}}});
  });
  router.post("/api/user/update-meta", Access::Account, [](Call& call) {
    // A missing or unreadable body counts as an empty object, so the request still succeeds.
    auto body = call.json_body().value_or(nlohmann::json::object());
    auto text = [&](const char* k) -> std::optional<std::string> {
      // A body that is valid JSON but no object, such as an array, gives neither field.
      auto it = body.is_object() ? body.find(k) : body.end();
      return it != body.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    };
    auto r = call.state.with_db([&](Connection& conn) {
      // Both columns are written each time, so a field that was not sent is stored as NULL over an
      // earlier value. Avatar and quota in the same row stay as they are.
      return conn.execute(
          "INSERT INTO account_profiles (account_id, app_version, last_active_at) VALUES (?, ?, ?) "
          "ON CONFLICT(account_id) DO UPDATE SET app_version = excluded.app_version, "
          "last_active_at = excluded.last_active_at",
          call.me().id, text("app_version"), text("last_active_at"));
    });
    if (!r) return Reply::error(500, "INTERNAL", r.error());
    return Reply::ok({{"success", true}});
  });
}

}  // namespace cloud
