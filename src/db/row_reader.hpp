// Reading the columns of a result row by name, each one on its own: a column that is missing from
// the statement, NULL, or stored with another type than the one asked for reads as empty, so that
// one damaged value never fails the row. Texts come back as UTF-8 (ill-formed bytes replaced).
// Used by the record readers of attachments and timeline entries; one reader per statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/sqlite.hpp"

namespace corvalen::db {

class RowReader {
 public:
  // Maps the statement's column names; the statement must outlive the reader.
  explicit RowReader(const Statement& st);

  // The column as an integer when it holds one, else none.
  std::optional<std::int64_t> int64(std::string_view column) const;
  // The column as text when it holds text, else none.
  std::optional<std::string> text(std::string_view column) const;

 private:
  int index(std::string_view column) const;
  const Statement& st_;
  std::unordered_map<std::string, int> columns_;
};

}  // namespace corvalen::db
