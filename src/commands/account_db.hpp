// Running one piece of work on a connection of the open account database: takes the pool through
// get_pool, borrows a connection and hands it to the body. Used by the command modules of the
// account's stores (settings, error log, notifications, matchmaker identity). Thread-safe.
#pragma once

#include <type_traits>
#include <utility>

#include "domain/pool.hpp"
#include "error.hpp"

namespace corvalen {

// The body's result on a connection of `pool`, or DATABASE_ERROR when none can be borrowed.
template <typename F>
auto with_pool_connection(const db::PoolHandle& pool, F&& body) -> std::invoke_result_t<F, db::Connection&> {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  return std::forward<F>(body)(**conn);
}

// The body's result; the error of get_pool unchanged when no account database is open.
template <typename F>
auto with_account_db(const SharedPool& shared, F&& body) -> std::invoke_result_t<F, db::Connection&> {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  return with_pool_connection(*pool, std::forward<F>(body));
}

}  // namespace corvalen
