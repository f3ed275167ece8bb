// A "BEGIN DEFERRED" transaction that rolls back unless committed.
#pragma once

#include "common/error.hpp"
#include "store/connection.hpp"

namespace tavrinel {

class Transaction {
public:
    static Result<Transaction> begin(Connection& conn);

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
