// The schema migrations compiled into the program from migrations/*.sql, in ascending version order.
// The table is generated at build time and never changes at run time; safe to read from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvalen::db {

struct EmbeddedMigration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

// Every embedded migration, sorted by version.
const std::vector<EmbeddedMigration>& embedded_migrations();

}  // namespace corvalen::db
