// A connection borrowed from an account database's pool together with one write transaction on
// it ("BEGIN IMMEDIATE"), for operations that read and then write: the write lock is taken at
// begin, so two such operations never interleave their reads and writes. Uncommitted work rolls
// back before the connection goes back to the pool. One value is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>

#include "db_pool/db_pool.hpp"

namespace corvalen::db {

class WriteTransaction {
 public:
  // Borrows a connection and begins; fails with the pool's or SQLite's error text.
  static DbValue<WriteTransaction> begin(const PoolHandle& pool,
                                         std::source_location caller = std::source_location::current());

  Connection& connection() { return **conn_; }
  DbResult commit() { return tx_->commit(); }

 private:
  WriteTransaction() = default;
  // The connection lives on the heap, so the transaction's reference to it survives a move.
  std::unique_ptr<PooledConnection> conn_;
  std::optional<Transaction> tx_;  // after conn_: ends first
};

}  // namespace corvalen::db
