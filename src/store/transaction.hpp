// A transaction that rolls back unless committed.
#pragma once

#include "common/error.hpp"
#include "store/connection.hpp"

namespace tavrinel {

class Transaction {
public:
    // "BEGIN DEFERRED": for transactions that only read, so that every
    // statement in them sees one committed state.
    static Result<Transaction> begin_read(Connection& conn);
    // "BEGIN IMMEDIATE": takes the write lock at once. A deferred transaction
    // that reads and then writes after another connection committed gets
    // SQLITE_BUSY straight away (its snapshot is stale, so the busy time-out
    // never applies); one that takes the lock first waits for it within the
    // busy time-out and then reads the latest state.
    static Result<Transaction> begin_write(Connection& conn);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    // Rolls back when the transaction was neither committed nor already ended.
    ~Transaction();

    // Executes "COMMIT"; when it fails the transaction is rolled back and the
    // COMMIT failure is returned.
    Status commit();

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    void rollback();
    Connection* conn_;
    bool done_ = false;
};

}  // namespace tavrinel
