#pragma once
// A transaction guard: BEGIN DEFERRED on creation, COMMIT on request, and ROLLBACK on every
// other way out, so that a failed operation never leaves the connection inside a transaction.
//
// Thread safety: for the thread that holds the connection (under the store's mutex).

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace pelm::store {

class Transaction {
 public:
  static Result<Transaction> begin(sqlite::Connection& connection);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back unless commit() succeeded.
  ~Transaction();

  // Commits. On failure the transaction is rolled back (now, or by the destructor).
  Result<void> commit();

 private:
  explicit Transaction(sqlite::Connection& connection) : connection_(&connection) {}
  void rollback() noexcept;

  sqlite::Connection* connection_;  // null once committed or rolled back
};

}  // namespace pelm::store
