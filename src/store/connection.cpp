/*
 * Wraps SQLite in two move-only owners. Connection owns the database handle: open sets it up,
 * prepare yields one Statement, and execute and execute_batch prepare and run statements in turn.
 * Statement owns a prepared statement and keeps the connection's handle only to read error
 * messages. Its bind and column methods report failures as an Error value, and its column readers
 * demand the stored type instead of converting it.
 */
#include "store/connection.hpp"

#include <sqlite3.h>

#include <utility>

namespace tavrinel {

namespace {

const char* type_name(ColumnType type) {
    switch (type) {
        case ColumnType::Integer: return "Integer";
        case ColumnType::Real: return "Real";
        case ColumnType::Text: return "Text";
        case ColumnType::Blob: return "Blob";
        case ColumnType::Null: return "Null";
    }
    return "Null";
}

Error db_error(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

}  // namespace

// ---- Connection ----

Result<Connection> Connection::open(const std::string& path) {
    // c_str would end the path at an embedded NUL, so a different file could be opened.
    if (path.find('\0') != std::string::npos)
        return Error("Database path contains a NUL byte");
    sqlite3* db = nullptr;
    // SQLite opens its files with O_CLOEXEC on Linux, so worker processes
    // started later inherit no database descriptor.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    Connection conn(db);  // closes on every path below
    if (rc != SQLITE_OK) {
        // With no handle there is no connection error message, so the result code itself is
        // described.
        if (db == nullptr) return Error(sqlite3_errstr(rc));
        return db_error(db);
    }
    sqlite3_extended_result_codes(db, 0);
    // Before anything else touches the file: otherwise the first pragma can fail
    // at once with "database is locked" while another process holds it.
    sqlite3_busy_timeout(db, 5000);
    return conn;
}

// The source is left null, so its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Runs each statement of the text in order and stops at the first failure; statements already run
// stay applied.
Status Connection::execute_batch(std::string_view sql) {
    while (!sql.empty()) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
        if (rc != SQLITE_OK) return db_error(db_);
        // tail points just past the statement just prepared, so the view shrinks to the rest:
        // "CREATE TABLE a(x); -- end" leaves " -- end" for a second round that prepares nothing.
        sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
        if (raw == nullptr) continue;  // only white space or a comment was left
        Statement stmt(db_, raw);
        TVL_TRY_VOID(stmt.run());
    }
    return {};
}

// Exactly one statement is allowed, trailing blanks and semicolons aside: "SELECT 1; SELECT 2" and
// "SELECT 1 -- note" are both refused.
Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (rc != SQLITE_OK) return db_error(db_);
    if (raw == nullptr) return Error("Statement text holds no statement");
    // Wrapped before the check below so that the prepared statement is finalised when the text is
    // refused.
    Statement stmt(db_, raw);
    std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos)
        return Error("Statement text holds more than one statement");
    return stmt;
}

Status Connection::execute(std::string_view sql) {
    TVL_TRY(Statement stmt, prepare(sql));
    return stmt.run();
}

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Counts the rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Error Connection::last_error() const { return db_error(db_); }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Statement::bind_result(int rc) {
    if (rc != SQLITE_OK) return db_error(db_);
    return {};
}

// Parameter indexes count from 1, as SQLite numbers them.
Status Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT: SQLite copies the text, so the caller's buffer may go.
    return bind_result(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                           SQLITE_UTF8));
}

// An empty optional binds SQL NULL; the same holds for the int64 and double overloads below.
Status Statement::bind_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, std::string_view(*value)) : bind_null(index);
}

Status Statement::bind_int64(int index, std::int64_t value) {
    return bind_result(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_int64(int index, std::optional<std::int64_t> value) {
    return value ? bind_int64(index, *value) : bind_null(index);
}

Status Statement::bind_double(int index, double value) {
    return bind_result(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_double(int index, std::optional<double> value) {
    return value ? bind_double(index, *value) : bind_null(index);
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
    return bind_result(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_null(int index) { return bind_result(sqlite3_bind_null(stmt_, index)); }

// Returns true while a row is ready and false once the statement is done; any other code becomes
// an Error, including a busy database after the five-second wait.
Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return db_error(db_);
}

// Steps to completion and discards any rows.
Status Statement::run() {
    while (true) {
        TVL_TRY(bool row, step());
        if (!row) return {};
    }
}

// Fails with kQueryReturnedNoRows when the statement yields nothing; rows after the first are not
// checked.
Status Statement::step_row() {
    TVL_TRY(bool row, step());
    if (!row) return Error(kQueryReturnedNoRows);
    return {};
}

// Bindings are cleared too, so every parameter must be bound again before the next run; one left
// unbound reads as NULL.
Status Statement::reset() {
    // sqlite3_reset repeats the last step's error; that step already reported it.
    sqlite3_reset(stmt_);
    return bind_result(sqlite3_clear_bindings(stmt_));
}

ColumnType Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

// Example message: Invalid column type Null at index 2 (name), expected Text.
Error Statement::type_error(int index, ColumnType wanted) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return Error(std::string("Invalid column type ") + type_name(column_type(index)) + " at index " +
                 std::to_string(index) + " (" + (name != nullptr ? name : "?") + "), expected " +
                 type_name(wanted));
}

// The view points into SQLite's memory and lasts only until the next step, reset or finalisation
// of this statement.
Result<std::string_view> Statement::column_text_view(int index) const {
    if (index < 0 || index >= sqlite3_column_count(stmt_))
        return Error("Invalid column index: " + std::to_string(index));
    if (column_type(index) != ColumnType::Text) return type_error(index, ColumnType::Text);
    // The text pointer is fetched before the byte count, so the count describes that text.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    int size = sqlite3_column_bytes(stmt_, index);
    if (text == nullptr) return std::string_view();
    return std::string_view(text, static_cast<std::size_t>(size));
}

Result<std::optional<std::string_view>> Statement::column_optional_text_view(int index) const {
    // NULL gives an empty optional; any other stored type must be Text.
    if (column_type(index) == ColumnType::Null) return std::optional<std::string_view>();
    TVL_TRY(std::string_view text, column_text_view(index));
    return std::optional<std::string_view>(text);
}

Result<std::string> Statement::column_text(int index) const {
    TVL_TRY(std::string_view text, column_text_view(index));
    return std::string(text);
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
    if (column_type(index) == ColumnType::Null) return std::optional<std::string>();
    TVL_TRY(std::string text, column_text(index));
    return std::optional<std::string>(std::move(text));
}

Result<std::int64_t> Statement::column_int64(int index) const {
    // There is no conversion: a REAL or TEXT value in this column is an error.
    if (column_type(index) != ColumnType::Integer) return type_error(index, ColumnType::Integer);
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const {
    if (column_type(index) == ColumnType::Null) return std::optional<std::int64_t>();
    TVL_TRY(std::int64_t value, column_int64(index));
    return std::optional<std::int64_t>(value);
}

Result<std::optional<double>> Statement::column_optional_double(int index) const {
    switch (column_type(index)) {
        case ColumnType::Null: return std::optional<double>();
        case ColumnType::Real:
        // An INTEGER is accepted and read as a double, so a stored 3 comes back as 3.0.
        case ColumnType::Integer: return std::optional<double>(sqlite3_column_double(stmt_, index));
        default: return type_error(index, ColumnType::Real);
    }
}

// The span, like the text view, lasts only until the statement moves on; a zero-length blob gives
// an empty span.
Result<std::span<const std::uint8_t>> Statement::column_blob(int index) const {
    if (column_type(index) != ColumnType::Blob) return type_error(index, ColumnType::Blob);
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    int size = sqlite3_column_bytes(stmt_, index);
    return std::span<const std::uint8_t>(data, static_cast<std::size_t>(size));
}

}  // namespace tavrinel
