// Fixtures of the matching tests: member records built from their camelCase JSON form, and an
// account database for the matching commands (real migrations in a private home, installed into
// the app's shared pool) with a helper that writes member rows straight into `members` (any column,
// every value bound) and one that calls a command through the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/member.hpp"
#include "support/account_db.hpp"
#include "support/ipc.hpp"

namespace corvalen::test {

// A member from its JSON form; id 1, name "客户" and gender "female" unless given.
inline models::Member member_record(nlohmann::json fields) {
  fields["id"] = fields.value("id", 1);
  fields["name"] = fields.value("name", "客户");
  fields["gender"] = fields.value("gender", "female");
  auto m = models::member_from_json(fields);
  EXPECT_TRUE(m.has_value()) << m.error();
  return m.value_or(models::Member{});
}

class MatchingDb : public ::testing::Test {
 protected:
  // Inserts one member; the columns are the keys of `columns` (status "服务中", gender "female" and
  // name "客户" unless given). Returns the new id.
  std::int64_t add_member(nlohmann::json columns = nlohmann::json::object()) {
    if (!columns.contains("status")) columns["status"] = "服务中";
    if (!columns.contains("gender")) columns["gender"] = "female";
    if (!columns.contains("name")) columns["name"] = "客户";
    std::string names;
    std::string marks;
    for (const auto& [k, v] : columns.items()) {
      names += (names.empty() ? "" : ", ") + k;
      marks += marks.empty() ? "?" : ", ?";
    }
    auto st = conn.prepare(fmt::format("INSERT INTO members ({}) VALUES ({})", names, marks));
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
    if (!st) return 0;
    int i = 0;
    for (const auto& [k, v] : columns.items()) {
      ++i;
      if (v.is_string()) st->bind(i, v.get<std::string>());
      else if (v.is_boolean()) st->bind(i, v.get<bool>());
      else if (v.is_number_integer()) st->bind(i, v.get<std::int64_t>());
      else st->bind(i, db::Null{});
    }
    auto r = st->run();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return conn.last_insert_rowid();
  }

  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto r = conn.execute(sql, args...);
    ASSERT_TRUE(r.has_value()) << r.error() << " in " << sql;
  }

  IpcReply call(std::string_view command, nlohmann::json args) { return invoke(app, command, std::move(args)); }

  TestApp app;
  AccountDb account{app};
  db::Connection conn = account.connect();
};

}  // namespace corvalen::test
