#include "store/copy/keyword_copy.hpp"

#include <algorithm>
#include <limits>

#include "store/copy/keyword_phrases.hpp"
#include "store/copy/keyword_table_reader.hpp"
#include "store/copy/search_copy.hpp"

namespace tavrinel {

namespace {

// What the schema declares, as SQLite keeps it.
constexpr std::string_view kTableSql =
    "CREATE VIRTUAL TABLE evidence_fts USING fts5(id UNINDEXED,text,tokenize='unicode61')";
constexpr const char* kOtherTable = "The keyword table is not declared as the schema declares it";

// FTS5's totals: its averages record holds the row count and each column's
// tokens, as SQLite varints.
Result<std::pair<std::int64_t, std::int64_t>> table_totals(Connection& conn) {
    TVL_TRY(Statement stmt, conn.prepare("SELECT block FROM evidence_fts_data WHERE id=1"));
    TVL_TRY(bool row, stmt.step());
    // A table that never held a row has the record empty (or not at all).
    if (!row || stmt.column_type(0) == ColumnType::Null) return std::pair<std::int64_t, std::int64_t>{0, 0};
    TVL_TRY(std::span<const std::uint8_t> blob, stmt.column_blob(0));
    if (blob.empty()) return std::pair<std::int64_t, std::int64_t>{0, 0};
    std::size_t at = 0;
    auto varint = [&]() -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        for (int i = 0; i < 9; ++i) {
            if (at >= blob.size()) return std::nullopt;
            std::uint8_t byte = blob[at++];
            if (i == 8) return (value << 8) | byte;
            value = (value << 7) | (byte & 0x7F);
            if ((byte & 0x80) == 0) return value;
        }
        return value;
    };
    auto rows = varint();
    if (!rows) return Error(kKeywordIndexOutOfStep);
    std::int64_t tokens = 0;
    while (at < blob.size()) {
        auto column = varint();
        if (!column) return Error(kKeywordIndexOutOfStep);
        tokens += static_cast<std::int64_t>(*column);
    }
    return std::pair<std::int64_t, std::int64_t>{static_cast<std::int64_t>(*rows), tokens};
}

}  // namespace

KeywordCopy::KeywordCopy() = default;
KeywordCopy::~KeywordCopy() = default;

Status KeywordCopy::open(Connection& conn) {
    TVL_TRY(Statement stmt, conn.prepare("SELECT sql FROM sqlite_master WHERE name='evidence_fts'"));
    TVL_TRY(bool row, stmt.step());
    if (!row || stmt.column_type(0) != ColumnType::Text) return Error(kOtherTable);
    TVL_TRY(std::string_view sql, stmt.column_text_view(0));
    if (sql != kTableSql) return Error(kOtherTable);
    TVL_TRY(FtsTokenizer tokenizer, FtsTokenizer::unicode61(conn));
    tokenizer_.emplace(std::move(tokenizer));
    return {};
}

Status KeywordCopy::read_new_rows(Connection& conn, const FindItem& find, const std::atomic<bool>* stop,
                                  std::size_t threads) {
    KeywordTableRead how;
    how.stop = stop;
    how.threads = threads;
    how.on_row = [&](DocNo doc, std::int64_t rowid, std::optional<std::string_view> id) { place(doc, rowid, id, find); };
    const std::int64_t after = index_.last_rowid().value_or(std::numeric_limits<std::int64_t>::min());
    return read_keyword_table(conn, after, index_, *tokenizer_, how);
}

Status KeywordCopy::catch_up(Connection& conn, const FindItem& find) {
    TVL_TRY_VOID(drop_replaced_top(conn));
    TVL_TRY_VOID(read_new_rows(conn, find, nullptr, 1));
    TVL_TRY(bool matches, matches_table(conn));
    if (matches) return {};
    TVL_TRY_VOID(drop_removed_rows(conn));
    TVL_TRY(matches, matches_table(conn));
    if (!matches) return Error(kKeywordIndexOutOfStep);
    return {};
}

Result<bool> KeywordCopy::matches_table(Connection& conn) const {
    TVL_TRY(auto totals, table_totals(conn));
    return totals.first == index_.rows() && totals.second == index_.tokens();
}

Status KeywordCopy::drop_replaced_top(Connection& conn) {
    // New rows take the rowids after the highest row left: if the last live
    // row is gone or holds another id, the rows at the top were removed and
    // may have been replaced. They are dead down to the first that still
    // holds its id (ids are random: one that matches was never removed).
    TVL_TRY(Statement at, conn.prepare("SELECT id FROM evidence_fts WHERE rowid=?"));
    for (DocNo doc = index_.docs(); doc-- > 0;) {
        if (!index_.alive(doc)) continue;
        std::optional<std::string_view> id = id_of(doc);
        TVL_TRY_VOID(at.reset());
        TVL_TRY_VOID(at.bind_int64(1, index_.rowid(doc)));
        TVL_TRY(bool row, at.step());
        if (row && id && at.column_type(0) == ColumnType::Text) {
            TVL_TRY(std::string_view now, at.column_text_view(0));
            if (now == *id) return {};
        }
        kill(doc);
    }
    return {};
}

Status KeywordCopy::drop_removed_rows(Connection& conn) {
    // Every rowid the table has, from FTS5's row sizes (a small row per
    // keyword row, where the content table holds the whole text), against
    // the live rows in their order.
    TVL_TRY(Statement stmt, conn.prepare("SELECT id FROM evidence_fts_docsize ORDER BY id"));
    DocNo doc = 0;
    const DocNo docs = index_.docs();
    auto next_live = [&] {
        while (doc < docs && !index_.alive(doc)) ++doc;
    };
    next_live();
    while (true) {
        TVL_TRY(bool row, stmt.step());
        if (!row) break;
        TVL_TRY(std::int64_t rowid, stmt.column_int64(0));
        while (doc < docs && index_.rowid(doc) < rowid) {
            kill(doc);
            ++doc;
            next_live();
        }
        // A row the index never read lies below its last: written with a
        // rowid of its own choosing, which the index cannot take in order.
        if (doc == docs || index_.rowid(doc) != rowid) return Error(kKeywordIndexOutOfStep);
        ++doc;
        next_live();
    }
    for (; doc < docs; ++doc)
        if (index_.alive(doc)) kill(doc);
    return {};
}

void KeywordCopy::kill(DocNo doc) {
    index_.remove(doc);
    if (doc < items_.size()) items_[doc] = ItemRef{};
    if (auto loose = loose_ids_.find(doc); loose != loose_ids_.end()) {
        if (auto waiting = waiting_.find(loose->second); waiting != waiting_.end()) {
            std::erase(waiting->second, doc);
            if (waiting->second.empty()) waiting_.erase(waiting);
        }
        loose_ids_.erase(loose);
    }
}

void KeywordCopy::place(DocNo doc, std::int64_t rowid, std::optional<std::string_view> id, const FindItem& find) {
    if (items_.size() <= doc) items_.resize(static_cast<std::size_t>(doc) + 1);
    if (!id) {
        ids_unreadable_ = true;
        return;
    }
    if (std::optional<ItemRef> item = find(*id)) {
        items_[doc] = *item;
        auto [span, fresh] = spans_.try_emplace(item->block->source, KeywordSpan{rowid, rowid});
        if (!fresh) span->second.widen(rowid);
        return;
    }
    // No item of that id yet: another program may write the keyword row
    // before the evidence row, or a row with no evidence at all.
    loose_ids_.emplace(doc, std::string(*id));
    waiting_[std::string(*id)].push_back(doc);
}

std::optional<std::string_view> KeywordCopy::id_of(DocNo doc) const {
    if (doc < items_.size() && items_[doc].block != nullptr) return items_[doc].block->id(items_[doc].item);
    if (auto loose = loose_ids_.find(doc); loose != loose_ids_.end()) return std::string_view(loose->second);
    return std::nullopt;
}

bool KeywordCopy::rows_committed(std::span<const CommittedKeywordRow> rows, std::span<const ItemRef> items) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!index_.can_add(rows[i].rowid)) return false;
        const DocNo doc = index_.add(rows[i].rowid, *rows[i].tokens);
        if (items_.size() <= doc) items_.resize(static_cast<std::size_t>(doc) + 1);
        items_[doc] = items[i];
        auto [span, fresh] = spans_.try_emplace(items[i].block->source, KeywordSpan{rows[i].rowid, rows[i].rowid});
        if (!fresh) span->second.widen(rows[i].rowid);
    }
    return true;
}

void KeywordCopy::source_rows_deleted(const CopiedSource* source) {
    auto found = spans_.find(source);
    if (found == spans_.end()) return;
    // Every row of the source lies within its span.
    const KeywordSpan span = found->second;
    const DocNo docs = index_.docs();
    for (DocNo doc = index_.first_doc_from(span.first); doc < docs && index_.rowid(doc) <= span.last; ++doc) {
        if (doc < items_.size() && items_[doc].block != nullptr && items_[doc].block->source == source) kill(doc);
    }
}

void KeywordCopy::source_dropped(const CopiedSource* source) {
    auto found = spans_.find(source);
    if (found == spans_.end()) return;
    const KeywordSpan span = found->second;
    spans_.erase(found);
    const DocNo docs = index_.docs();
    for (DocNo doc = index_.first_doc_from(span.first); doc < docs && index_.rowid(doc) <= span.last; ++doc) {
        if (doc >= items_.size() || items_[doc].block == nullptr || items_[doc].block->source != source) continue;
        // Still in the table (its source was only marked deleted): a row of
        // no item, whose id is kept for the checks of the top rows.
        if (index_.alive(doc)) {
            std::string id(items_[doc].block->id(items_[doc].item));
            waiting_[id].push_back(doc);
            loose_ids_.emplace(doc, std::move(id));
        }
        items_[doc] = ItemRef{};
    }
}

void KeywordCopy::item_added(std::string_view id, const ItemRef& item) {
    if (waiting_.empty()) return;
    auto found = waiting_.find(std::string(id));
    if (found == waiting_.end()) return;
    for (DocNo doc : found->second) {
        items_[doc] = item;
        loose_ids_.erase(doc);
        auto [span, fresh] =
            spans_.try_emplace(item.block->source, KeywordSpan{index_.rowid(doc), index_.rowid(doc)});
        if (!fresh) span->second.widen(index_.rowid(doc));
    }
    waiting_.erase(found);
}

std::optional<ItemRef> KeywordCopy::item_of(DocNo doc) const {
    if (doc >= items_.size() || items_[doc].block == nullptr || !index_.alive(doc)) return std::nullopt;
    return items_[doc];
}

std::optional<ItemRef> KeywordCopy::item_of_rowid(std::int64_t rowid) const {
    std::optional<DocNo> doc = index_.doc_of(rowid);
    if (!doc) return std::nullopt;
    return item_of(*doc);
}

std::optional<KeywordSpan> KeywordCopy::span(const CopiedSource* source) const {
    auto found = spans_.find(source);
    if (found == spans_.end()) return std::nullopt;
    return found->second;
}

std::size_t KeywordCopy::footprint() const {
    std::size_t bytes = index_.footprint() + items_.capacity() * sizeof(ItemRef);
    for (const auto& [doc, id] : loose_ids_) bytes += 64 + id.capacity();
    bytes += waiting_.size() * 96 + spans_.size() * 48;
    return bytes;
}

}  // namespace tavrinel
