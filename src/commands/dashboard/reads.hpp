// What the dashboard commands share: one scalar count on a connection of its own, and running a
// dashboard's independent reads side by side (runtime/join.hpp). Every read borrows its own pool
// connection and holds none while it waits for the others, so nested side-by-side reads cannot
// starve the connection pool.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "db_pool/db_pool.hpp"
#include "error.hpp"
#include "runtime/join.hpp"

namespace corvalen::dashboard {

// The first column of the first row of `sql` with `args` bound (0 when there is no row or it is
// NULL); DATABASE_ERROR with the driver's message when the statement fails.
template <typename... A>
AppResult<std::int64_t> count_query(const db::PoolHandle& pool, std::string_view sql, const A&... args) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  auto value = (*conn)->query_int(sql, args...);
  if (!value) return fail(AppError::database(value.error()));
  return value->value_or(0);
}

// The same, with 0 in place of a failure: for the figures whose failure only empties them.
template <typename... A>
std::int64_t count_or_zero(const db::PoolHandle& pool, std::string_view sql, const A&... args) {
  return count_query(pool, sql, args...).value_or(0);
}

// Independent reads of a dashboard run side by side through the runtime's one helper.
using runtime::side_by_side;

}  // namespace corvalen::dashboard
