/*
 * Bridges SQLite's C callback interface to age_in_full_years, asking for today's date on each call
 * so that a long-lived connection follows a change of day.
 */
#include "db/sql_functions.hpp"

#include <sqlite3.h>

#include <string_view>

#include "utils/age.hpp"

namespace corvalen::db {
namespace {

void age_in_full_years_sql(sqlite3_context* ctx, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) != SQLITE_TEXT) {
    sqlite3_result_null(ctx);
    return;
  }
  // The text is fetched before its byte count, because sqlite3_value_text may convert the value
  // and the count must belong to the converted form.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const std::string_view birth_date(text, static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
  if (auto age = age_in_full_years(birth_date, local_today())) sqlite3_result_int(ctx, *age);
  else sqlite3_result_null(ctx);
}

}  // namespace

DbResult register_sql_functions(sqlite3* db) {
  // Not deterministic: the answer follows the local date.
  if (sqlite3_create_function_v2(db, "age_in_full_years", 1, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr,
                                 &age_in_full_years_sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  }
  return {};
}

}  // namespace corvalen::db
