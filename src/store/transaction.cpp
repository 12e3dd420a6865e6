#include "store/transaction.hpp"

#include <utility>

namespace pelm::store {

Result<Transaction> Transaction::begin(sqlite::Connection& connection) {
  auto begun = connection.execute("BEGIN DEFERRED");
  if (!begun) return fail_from(begun);
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  rollback();
}

Result<void> Transaction::commit() {
  if (connection_ == nullptr) return fail("transaction already finished");
  auto committed = connection_->execute("COMMIT");
  if (!committed) {
    rollback();
    return fail_from(committed);
  }
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() noexcept {
  sqlite::Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return;
  // Some failures (a trigger's RAISE(ROLLBACK), a full disk) have already ended the
  // transaction; ROLLBACK would then fail with "no transaction is active".
  if (connection->autocommit()) return;
  // The caller is answering the failure that ended the transaction; should ROLLBACK fail too,
  // the connection is left in the transaction and the next BEGIN on it fails loudly.
  (void)connection->execute("ROLLBACK");
}

}  // namespace pelm::store
