// The search copy's half for the keyword ranking: every row of the keyword
// table in the in-memory keyword index, each row placed on the copy's item of
// the same id, and the ranking's first rows walked from it.
//
// It follows the table exactly, since bm25 depends on every row: this
// process's commits and deletions are applied as they happen; another
// connection's commits are found at the next catch-up, where the rows after
// the last live row are read, and rows removed elsewhere are found by
// FTS5's own totals (its row and token counts), checked at every catch-up:
// when they differ from the index's, the table's rowids are read from FTS5's
// row-size table (a small row per keyword row) and the rows gone are marked
// dead. Rowids freed at the top of the table go to new rows: the last live
// row is checked to hold the id it held, and rows whose id has changed are
// dead too. Whatever the index cannot account for (a row written below the
// last, a row changed in place) puts it out of step, and the copy is given up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "store/connection.hpp"
#include "store/copy/fts_tokenizer.hpp"
#include "store/copy/keyword_index.hpp"

namespace tavrinel {

struct ItemRef;
struct CopiedSource;

// The lowest and highest rowid of a source's rows in the keyword table.
struct KeywordSpan {
    std::int64_t first = 0;
    std::int64_t last = 0;
    void widen(std::int64_t rowid) {
        first = rowid < first ? rowid : first;
        last = rowid > last ? rowid : last;
    }
};

// One row of this process's commit: its keyword rowid and its text, cut
// before the store's lock is taken.
struct CommittedKeywordRow {
    std::int64_t rowid;
    const RowTokens* tokens;
};

class KeywordCopy {
public:
    // The copy's item of an evidence id, if it holds one.
    using FindItem = std::function<std::optional<ItemRef>(std::string_view id)>;

    KeywordCopy();
    ~KeywordCopy();
    KeywordCopy(const KeywordCopy&) = delete;
    KeywordCopy& operator=(const KeywordCopy&) = delete;

    // Takes FTS5's tokenizer from `conn`; fails when the keyword table is not
    // declared as the schema declares it (another tokenizer or options).
    Status open(Connection& conn);

    // Reads the rows after the last live row, placing each by its id.
    Status read_new_rows(Connection& conn, const FindItem& find, const std::atomic<bool>* stop, std::size_t threads);
    // After another connection's commit, inside a read transaction: finds
    // the rows it removed or replaced, reads those it added, and checks the
    // index against FTS5's totals.
    Status catch_up(Connection& conn, const FindItem& find);
    // Whether the index's totals are FTS5's (after this process's changes).
    Result<bool> matches_table(Connection& conn) const;

    // This process's commit: rows added after every live row.
    bool rows_committed(std::span<const CommittedKeywordRow> rows, std::span<const ItemRef> items);
    // This process's deletion of a source's rows from the table.
    void source_rows_deleted(const CopiedSource* source);
    // An item joined the copy: rows read before it that carry its id take it.
    void item_added(std::string_view id, const ItemRef& item);
    // A source's items left the copy (it is deleted): its rows, if still in
    // the table, belong to no item any more.
    void source_dropped(const CopiedSource* source);

    // The item of a live keyword row.
    std::optional<ItemRef> item_of(DocNo doc) const;
    std::optional<ItemRef> item_of_rowid(std::int64_t rowid) const;
    // Where a source's rows lie in the table.
    std::optional<KeywordSpan> span(const CopiedSource* source) const;
    // A row whose id is not text fails the SQL search whenever a query
    // matches it: only that search can tell.
    bool ids_unreadable() const { return ids_unreadable_; }
    // Whether every live row is placed on an item: then a source's rows all
    // lie within its span.
    bool all_rows_placed() const { return loose_ids_.empty() && !ids_unreadable_; }

    KeywordIndex& index() { return index_; }
    const KeywordIndex& index() const { return index_; }
    FtsTokenizer& tokenizer() { return *tokenizer_; }
    std::size_t footprint() const;

private:
    void place(DocNo doc, std::int64_t rowid, std::optional<std::string_view> id, const FindItem& find);
    // The id a row was read with, when known.
    std::optional<std::string_view> id_of(DocNo doc) const;
    Status drop_replaced_top(Connection& conn);
    Status drop_removed_rows(Connection& conn);
    void kill(DocNo doc);

    KeywordIndex index_;
    std::optional<FtsTokenizer> tokenizer_;
    std::vector<ItemRef> items_;                        // per row; no block when unplaced
    std::unordered_map<DocNo, std::string> loose_ids_;  // ids of live rows with no item
    std::unordered_map<std::string, std::vector<DocNo>> waiting_;  // the same by id
    std::unordered_map<const CopiedSource*, KeywordSpan> spans_;
    bool ids_unreadable_ = false;
};

}  // namespace tavrinel
