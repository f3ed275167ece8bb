/*
 * Gets FTS5's interface from a connection, looks up its registered unicode61 tokenizer and creates
 * an instance that this object owns until it is destroyed or moved from. another() makes a further
 * instance from the same module and context, and run() passes a text to the instance's xTokenize
 * with the caller's sink and callback.
 */
#include "store/copy/fts_tokenizer.hpp"

#include <climits>
#include <memory>

namespace tavrinel {

namespace {

constexpr const char* kNoTokenizer = "The keyword index's tokenizer is not available";

// FTS5's interface, which it hands out through a pointer-typed parameter.
Result<fts5_api*> fts5_of(Connection& conn) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn.handle(), "SELECT fts5(?1)", -1, &raw, nullptr) != SQLITE_OK) return conn.last_error();
    // Finalizes the statement on every return below, including the error paths.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    fts5_api* api = nullptr;
    if (sqlite3_bind_pointer(raw, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr) != SQLITE_OK)
        return conn.last_error();
    // Stepping the statement makes fts5() write its interface into `api` through the bound
    // pointer, so a null `api` after a row still means no interface.
    if (sqlite3_step(raw) != SQLITE_ROW || api == nullptr) return Error(kNoTokenizer);
    return api;
}

}  // namespace

Result<FtsTokenizer> FtsTokenizer::unicode61(Connection& conn) {
    TVL_TRY(fts5_api * api, fts5_of(conn));
    fts5_tokenizer module{};
    void* context = nullptr;
    // Fills `module` with the tokenizer's function table and `context` with the value its xCreate
    // expects.
    if (api->xFindTokenizer(api, "unicode61", &context, &module) != SQLITE_OK) return Error(kNoTokenizer);
    Fts5Tokenizer* instance = nullptr;
    if (module.xCreate(context, nullptr, 0, &instance) != SQLITE_OK || instance == nullptr) return Error(kNoTokenizer);
    return FtsTokenizer(module, context, instance);
}

Result<FtsTokenizer> FtsTokenizer::another() const {
    Fts5Tokenizer* instance = nullptr;
    if (module_.xCreate(context_, nullptr, 0, &instance) != SQLITE_OK || instance == nullptr) return Error(kNoTokenizer);
    return FtsTokenizer(module_, context_, instance);
}

FtsTokenizer::FtsTokenizer(FtsTokenizer&& other) noexcept
    : module_(other.module_), context_(other.context_), instance_(other.instance_) {
    // Clearing the source's instance leaves exactly one owner, so only one destructor calls
    // xDelete on it.
    other.instance_ = nullptr;
}

FtsTokenizer& FtsTokenizer::operator=(FtsTokenizer&& other) noexcept {
    if (this != &other) {
        // The old instance is deleted with its own module_ before module_ is overwritten with the
        // other's.
        if (instance_ != nullptr) module_.xDelete(instance_);
        module_ = other.module_;
        context_ = other.context_;
        instance_ = other.instance_;
        other.instance_ = nullptr;
    }
    return *this;
}

FtsTokenizer::~FtsTokenizer() {
    if (instance_ != nullptr) module_.xDelete(instance_);
}

Status FtsTokenizer::run(std::string_view text, bool query, void* sink, Callback callback) {
    if (text.empty()) return {};
    // SQLite holds no text past its 1 GB limit, far below what an int counts.
    const int bytes = text.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
    const int flags = query ? FTS5_TOKENIZE_QUERY : FTS5_TOKENIZE_DOCUMENT;
    int rc = module_.xTokenize(instance_, sink, flags, text.data(), bytes, callback);
    if (rc != SQLITE_OK) return Error(sqlite3_errstr(rc));
    return {};
}

}  // namespace tavrinel
