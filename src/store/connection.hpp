// A thin RAII layer over the SQLite C interface: one connection, statements
// prepared from one statement text each, typed binds and strict column reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrinel {

// The database layer's error for a single-row query that found no row.
inline constexpr const char* kQueryReturnedNoRows = "Query returned no rows";

class Statement;

class Connection {
public:
    // Opens read-write, creating the file, with URI names and without SQLite's own
    // connection mutex (the store's lock serialises access).
    static Result<Connection> open(const std::string& path);

    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    // Runs a batch of statements in order; the first failure stops it.
    Status execute_batch(std::string_view sql);
    // Prepares exactly one statement.
    Result<Statement> prepare(std::string_view sql);
    // Prepares, binds nothing, and steps one statement to its end.
    Status execute(std::string_view sql);
    bool in_transaction() const;
    // The rowid of the last row this connection inserted.
    std::int64_t last_insert_rowid() const;
    // Rows the last finished INSERT, UPDATE or DELETE changed.
    std::int64_t changes() const;
    // The connection's latest error message.
    Error last_error() const;
    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// The storage class of a column value, as SQLite reports it.
enum class ColumnType { Integer, Real, Text, Blob, Null };

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    // Parameters count from 1.
    Status bind_text(int index, std::string_view value);
    Status bind_text(int index, const std::optional<std::string>& value);
    Status bind_int64(int index, std::int64_t value);
    Status bind_int64(int index, std::optional<std::int64_t> value);
    Status bind_double(int index, double value);
    Status bind_double(int index, std::optional<double> value);
    Status bind_blob(int index, std::span<const std::uint8_t> value);
    Status bind_null(int index);

    // Advances to the next row: true with a row, false at the end.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Status run();
    // Steps once and fails with "Query returned no rows" when there is no row.
    Status step_row();
    // Rewinds the statement for another run and clears its bindings.
    Status reset();

    ColumnType column_type(int index) const;
    // Strict reads: a value of another storage type fails.
    Result<std::string> column_text(int index) const;
    Result<std::optional<std::string>> column_optional_text(int index) const;
    // The same without a copy: the view is valid until the next step.
    Result<std::string_view> column_text_view(int index) const;
    Result<std::optional<std::string_view>> column_optional_text_view(int index) const;
    Result<std::int64_t> column_int64(int index) const;
    Result<std::optional<std::int64_t>> column_optional_int64(int index) const;
    // An INTEGER is widened to its floating-point value.
    Result<std::optional<double>> column_optional_double(int index) const;
    // A view of a BLOB column, valid until the next step.
    Result<std::span<const std::uint8_t>> column_blob(int index) const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Status bind_result(int rc);
    Error type_error(int index, ColumnType wanted) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace tavrinel
