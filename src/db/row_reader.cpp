/*
 * Looks a column up by name in a map built once, then checks its stored type before fetching the
 * value.
 */
#include "db/row_reader.hpp"

#include <sqlite3.h>

#include "utils/text.hpp"

namespace corvalen::db {

RowReader::RowReader(const Statement& st) : st_(st) {
  // emplace keeps the first entry, so of two columns with the same name the leftmost is read.
  for (int i = 0; i < st.column_count(); ++i) columns_.emplace(st.column_name(i), i);
}

int RowReader::index(std::string_view column) const {
  auto it = columns_.find(std::string(column));
  return it == columns_.end() ? -1 : it->second;
}

std::optional<std::int64_t> RowReader::int64(std::string_view column) const {
  int i = index(column);
  // Without this check SQLite would convert: the text '12' would read as 12.
  if (i < 0 || st_.column_type(i) != SQLITE_INTEGER) return std::nullopt;
  return st_.get_int(i);
}

std::optional<std::string> RowReader::text(std::string_view column) const {
  int i = index(column);
  if (i < 0 || st_.column_type(i) != SQLITE_TEXT) return std::nullopt;
  return text::lossy_utf8(st_.get_text(i));
}

}  // namespace corvalen::db
