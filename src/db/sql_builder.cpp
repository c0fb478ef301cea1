/*
 * Collects SQL text and values side by side, then prepares and binds them in one go.
 */
#include "db/sql_builder.hpp"

namespace corvalen::db {

SqlBuilder& SqlBuilder::push_bind(std::string value) {
  sql_ += '?';
  values_.emplace_back(std::move(value));
  return *this;
}

SqlBuilder& SqlBuilder::push_bind(std::int64_t value) {
  sql_ += '?';
  values_.emplace_back(value);
  return *this;
}

DbValue<Statement> SqlBuilder::prepare(Connection& conn) const {
  auto st = conn.prepare(sql_);
  if (!st) return std::unexpected(st.error());
  int index = 0;
  for (const auto& v : values_) {
    // SQLite numbers parameters from 1. A failed bind is kept in the statement and surfaces at its
    // first step.
    ++index;
    std::visit([&](const auto& x) { st->bind(index, x); }, v);
  }
  return st;
}

}  // namespace corvalen::db
