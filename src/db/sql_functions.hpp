// The SQL functions of the program's own, registered on every connection as it opens (so that a
// query reaches the same rule as the code around it):
//   age_in_full_years(birth_date): the client's age in full years on today's local date
//   (utils/age), NULL for a NULL, a value that is no text, or a text that gives no age.
#pragma once

#include "db/sqlite.hpp"

struct sqlite3;

namespace corvalen::db {

DbResult register_sql_functions(sqlite3* db);

}  // namespace corvalen::db
