/*
 * Converts one column of the current SQLite row into a C++ value, refusing a storage class the
 * target type does not take rather than letting SQLite coerce it. Each reader checks the class,
 * then fetches, and returns no error or the cause as text, to which the record reader adds the
 * column's name. On failure the output keeps its earlier value.
 */
#include "models/record_fields.hpp"

#include "models/int32_field.hpp"

#include <sqlite3.h>

#include <limits>

namespace corvalen::models {

namespace {

std::string_view storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// The cause of a decoding failure when column `col` does not hold `wanted`.
ReadError check_storage(const db::Statement& st, int col, int wanted) {
  int type = st.column_type(col);
  if (type == wanted) return std::nullopt;
  // NULL has its own message because the optional reader handles NULL before it calls these
  // readers.
  if (type == SQLITE_NULL) return std::string("unexpected null; try decoding as an optional value");
  return fmt::format("mismatched types; expected {}, found {}", storage_name(wanted), storage_name(type));
}

}  // namespace

ReadError RowValue<std::int64_t>::read(const db::Statement& st, int col, std::int64_t& out) {
  if (auto e = check_storage(st, col, SQLITE_INTEGER)) return e;
  out = st.get_int(col);
  return std::nullopt;
}

ReadError RowValue<std::int32_t>::read(const db::Statement& st, int col, std::int32_t& out) {
  if (auto e = check_storage(st, col, SQLITE_INTEGER)) return e;
  std::int64_t wide = st.get_int(col);
  // Compared while still 64 bits wide, since narrowing first would hide the overflow: 2147483647
  // passes, 2147483648 fails.
  if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max())
    return fmt::format("out of range integral type conversion attempted: {} does not fit in INTEGER (i32)", wide);
  out = static_cast<std::int32_t>(wide);
  return std::nullopt;
}

ReadError RowValue<double>::read(const db::Statement& st, int col, double& out) {
  // Whole numbers may be stored as INTEGER even where a fraction is allowed, so a stored 3 reads
  // as 3.0.
  if (st.column_type(col) == SQLITE_INTEGER) {
    out = static_cast<double>(st.get_int(col));
    return std::nullopt;
  }
  if (auto e = check_storage(st, col, SQLITE_FLOAT)) return e;
  out = st.get_double(col);
  return std::nullopt;
}

ReadError RowValue<bool>::read(const db::Statement& st, int col, bool& out) {
  if (auto e = check_storage(st, col, SQLITE_INTEGER)) return e;
  out = st.get_int(col) != 0;
  return std::nullopt;
}

ReadError RowValue<std::string>::read(const db::Statement& st, int col, std::string& out) {
  if (auto e = check_storage(st, col, SQLITE_TEXT)) return e;
  out = st.get_text(col);
  return std::nullopt;
}

std::vector<std::string> column_names(const db::Statement& st) {
  std::vector<std::string> names;
  const int n = st.column_count();
  names.reserve(static_cast<std::size_t>(n));
  // The position in the list is the column index that row_layout hands to the readers.
  for (int i = 0; i < n; ++i) names.push_back(st.column_name(i));
  return names;
}

}  // namespace corvalen::models
