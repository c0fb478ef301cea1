// A statement built piece by piece: the SQL text so far and its bound values in placeholder order.
// Values are only ever bound, never spliced into the text, so search input cannot change a
// statement. Bound values are texts or 64-bit integers (a flag binds as 0 or 1).
// A plain value; one builder is used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/sqlite.hpp"

namespace corvalen::db {

using SqlValue = std::variant<std::string, std::int64_t>;

class SqlBuilder {
 public:
  explicit SqlBuilder(std::string base = {}) : sql_(std::move(base)) {}

  // Appends text as it is.
  SqlBuilder& push(std::string_view text) {
    sql_ += text;
    return *this;
  }
  // Appends one "?" and binds the value to it.
  SqlBuilder& push_bind(std::string value);
  SqlBuilder& push_bind(std::int64_t value);
  SqlBuilder& push_bind(bool value) { return push_bind(static_cast<std::int64_t>(value ? 1 : 0)); }
  // Binds a value to a "?" already written into the text.
  SqlBuilder& bind(SqlValue value) {
    values_.push_back(std::move(value));
    return *this;
  }

  const std::string& sql() const { return sql_; }
  const std::vector<SqlValue>& values() const { return values_; }

  // Prepares the text on `conn` and binds every value in order. Fails with SQLite's error text.
  DbValue<Statement> prepare(Connection& conn) const;

 private:
  std::string sql_;
  std::vector<SqlValue> values_;
};

}  // namespace corvalen::db
