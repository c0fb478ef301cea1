// The fixture of the team commands' tests: a running stand-in with one agency (an administrator
// and three staff), its administrator logged in to the core with a real account database, and
// small helpers to seed and read matchmaker rows, audit records and the cloud's paths.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "domain/pool.hpp"
#include "support/account_db.hpp"
#include "support/cloud_session.hpp"
#include "support/ipc.hpp"
#include "support/isolated_home.hpp"
#include "utils/http_client.hpp"

namespace corvalen::test {

inline nlohmann::json app_error(std::string_view code, std::string_view text) {
  return nlohmann::json{{"error", code}, {"message", text}};
}

class TeamTest : public ::testing::Test {
 protected:
  void SetUp() override { session.login(app, session.tenant.admin); }

  std::int64_t admin_id() const { return session.tenant.admin.matcher_db_id; }
  std::int64_t staff_id(std::size_t i = 0) const { return session.tenant.staff[i].matcher_db_id; }
  const CloudAccount& staff(std::size_t i = 0) const { return session.tenant.staff[i]; }

  void exec(const std::string& sql) {
    auto c = account.connect();
    auto r = c.exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // A matchmaker row with the given quota (an SQL literal, so that texts can be stored) and flag.
  void add_matchmaker(std::int64_t id, const std::string& name, const std::string& energy = "-1", int configured = 0,
                      const std::string& status = "在职", const std::string& role = "红娘") {
    auto c = account.connect();
    auto r = c.execute("INSERT INTO matchmakers (id, name, role, status, allocated_energy, allocated_energy_configured) "
                       "VALUES (?, ?, ?, ?, " + energy + ", ?)",
                       id, name, role, status, configured);
    ASSERT_TRUE(r) << r.error();
  }
  // One column of a matchmaker row as typeof:value ("integer:5", "null:"); none without the row.
  std::optional<std::string> column(std::int64_t id, const std::string& name) {
    auto c = account.connect();
    auto v = c.query_text("SELECT typeof(" + name + ") || ':' || COALESCE(" + name + ", '') FROM matchmakers WHERE id = ?",
                          id);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  // The audit records of one event type, oldest first, as {"matcher_db_id","target_id","payload"}.
  nlohmann::json audits(const std::string& event_type) {
    auto c = account.connect();
    auto st = c.prepare("SELECT matcher_db_id, target_id, payload FROM audit_log WHERE event_type = ? ORDER BY rowid");
    st->bind_all(event_type);
    auto out = nlohmann::json::array();
    while (*st->step()) {
      nlohmann::json record;
      record["matcher_db_id"] = st->is_null(0) ? nlohmann::json(nullptr) : nlohmann::json(st->get_int(0));
      record["target_id"] = st->is_null(1) ? nlohmann::json(nullptr) : nlohmann::json(st->get_text(1));
      record["payload"] = nlohmann::json::parse(st->get_text(2));
      out.push_back(std::move(record));
    }
    return out;
  }
  IpcReply call(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
    return invoke(app, command, std::move(args));
  }
  // One request to the stand-in as the page makes it.
  http::Response cloud_call(const std::string& method, const std::string& path, const std::string& token,
                            const nlohmann::json& body = nullptr) {
    http::Client client;
    http::Headers headers{{"Authorization", "Bearer " + token}};
    if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
    auto r = client.send({method, session.cloud.base_url() + path, headers, body.is_null() ? "" : body.dump()});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : http::Response{};
  }
  static std::string identity_path(std::int64_t id) {
    return "/api/v1/matchmakers/" + std::to_string(id) + "/identity";
  }

  IsolatedHome outer_home;
  CloudSession session{{"李红娘", "赵红娘", "钱红娘"}};
  TestApp app;
  AccountDb account{app, session.tenant.admin.matcher_db_id};
};

}  // namespace corvalen::test
