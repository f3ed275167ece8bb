#include "store/transaction.hpp"

#include <utility>

namespace tavrinel {

Result<Transaction> Transaction::begin_read(Connection& conn) {
    TVL_TRY_VOID(conn.execute("BEGIN DEFERRED"));
    return Transaction(conn);
}

Result<Transaction> Transaction::begin_write(Connection& conn) {
    TVL_TRY_VOID(conn.execute("BEGIN IMMEDIATE"));
    return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), done_(std::exchange(other.done_, true)) {}

Transaction::~Transaction() {
    if (!done_) rollback();
}

Status Transaction::commit() {
    done_ = true;
    Status committed = conn_->execute("COMMIT");
    if (!committed.ok()) rollback();
    return committed;
}

void Transaction::rollback() {
    done_ = true;
    // A failed statement may already have ended the transaction; a failing
    // ROLLBACK is ignored because the error that ended the operation matters.
    if (conn_->in_transaction()) (void)conn_->execute("ROLLBACK");
}

}  // namespace tavrinel
