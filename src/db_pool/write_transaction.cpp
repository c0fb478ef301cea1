/*
 * Builds the transaction in two steps, connection then BEGIN IMMEDIATE, and passes either step's
 * error on to the caller.
 */
#include "db_pool/write_transaction.hpp"

namespace corvalen::db {

DbValue<WriteTransaction> WriteTransaction::begin(const PoolHandle& pool, std::source_location caller) {
  auto conn = pool->acquire_for_write(caller);
  if (!conn) return std::unexpected(conn.error());
  WriteTransaction w;
  // Must precede the begin below, which needs the connection at its final heap address.
  w.conn_ = std::make_unique<PooledConnection>(std::move(*conn));
  auto tx = Transaction::begin(**w.conn_, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  w.tx_.emplace(std::move(*tx));
  return w;
}

}  // namespace corvalen::db
