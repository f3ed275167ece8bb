/*
 * Registers an SQL function that takes a keyword rowid and looks up the copy's item for it. The
 * function accepts the row only when the item's source is ready, matches the optional source
 * filter, and the item is of the wanted kind. The filter object itself is the function's user
 * data, so it must outlive every statement that calls the function.
 */
#include "store/copy/keyword_row_filter.hpp"

#include <sqlite3.h>

namespace tavrinel {

namespace {

void candidate_row(sqlite3_context* context, int, sqlite3_value** args) {
    const auto* filter = static_cast<const KeywordRowFilter*>(sqlite3_user_data(context));
    sqlite3_result_int(context, filter->accepts(sqlite3_value_int64(args[0])) ? 1 : 0);
}

}  // namespace

// Redefining the name with no callbacks removes the function; this happens only if install
// succeeded.
KeywordRowFilter::~KeywordRowFilter() {
    if (conn_ != nullptr)
        sqlite3_create_function_v2(conn_->handle(), kFunction, 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
}

Status KeywordRowFilter::install(Connection& conn) {
    // Direct only: no trigger or view of the file can call it.
    int rc = sqlite3_create_function_v2(conn.handle(), kFunction, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, this,
                                        candidate_row, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return conn.last_error();
    conn_ = &conn;
    return {};
}

bool KeywordRowFilter::accepts(std::int64_t rowid) const {
    std::optional<ItemRef> item = copy_.find_keyword_row(rowid);
    if (!item) return false;
    const EvidenceBlock& block = *item->block;
    if (block.source->state != SourceState::Ready) return false;
    if (source_ != nullptr && block.source != source_) return false;
    return block.kinds[item->item] == kind_;
}

}  // namespace tavrinel
