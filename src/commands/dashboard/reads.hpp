// What the dashboard commands share: one scalar count on a connection of its own, and running a
// dashboard's independent reads side by side. Every read borrows its own pool connection and
// holds none while it waits for the others, so nested side-by-side reads cannot starve the pool.
// Thread-safe.
#pragma once

#include <cstdint>
#include <future>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "db_pool/db_pool.hpp"
#include "error.hpp"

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

// Runs every callable at once (each but the last on a thread of its own, the last on the calling
// thread) and returns their results in argument order once all have finished; one failing result
// does not stop the others.
template <typename... F>
auto side_by_side(F&&... reads) -> std::tuple<std::invoke_result_t<F>...> {
  static_assert(sizeof...(F) >= 2);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto callables = std::forward_as_tuple(std::forward<F>(reads)...);
    constexpr std::size_t last = sizeof...(F) - 1;
    auto futures = std::make_tuple([&]() {
      if constexpr (I < last) return std::async(std::launch::async, std::get<I>(callables));
      else return 0;
    }()...);
    auto own = std::get<last>(callables)();
    auto take = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      if constexpr (J < last) return std::get<J>(futures).get();
      else return std::move(own);
    };
    return std::tuple<std::invoke_result_t<F>...>(take(std::integral_constant<std::size_t, I>{})...);
  }(std::index_sequence_for<F...>{});
}

}  // namespace corvalen::dashboard
