#include "store/copy/search_copy.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "store/extracted.hpp"

namespace tavrinel {

namespace {

static_assert(SearchCopy::kBlockItems == 16384, "kRunSizeQuery counts up to one block");

constexpr const char* kStopped = "Reading the search copy was stopped";

// Every source with its status; whether the title reads as text decides
// whether the SQL search could read the source's rows at all.
constexpr const char* kSourcesQuery = "SELECT rowid,id,status,typeof(title)='text' FROM sources";
// The same for one source.
constexpr const char* kSourceQuery = "SELECT rowid,id,status,typeof(title)='text' FROM sources WHERE id=?";

// What one evidence row holds as its id, by rowid.
constexpr const char* kEvidenceIdQuery = "SELECT id FROM evidence WHERE rowid=?";

// The evidence after a rowid, in rowid order, with what the copy keeps and,
// in column 5, whether the SQL search's strict reader accepts the row.
constexpr const char* kEvidenceQuery =
    "SELECT e.rowid,e.id,e.source_id,e.kind,e.vector,"
    "typeof(e.id)='text' AND typeof(e.kind)='text' AND typeof(e.text)='text' AND "
    "typeof(e.page) IN ('integer','null') AND typeof(e.start) IN ('integer','real','null') AND "
    "typeof(e.end) IN ('integer','real','null') AND typeof(e.artifact) IN ('text','null') AND "
    "typeof(e.vector)='blob' "
    "FROM evidence e WHERE e.rowid>? ORDER BY e.rowid";

// How many rows a run of one source can hold at most: sizes its buffers once.
// (counted no further than a block holds, through the evidence_source index).
constexpr const char* kRunSizeQuery =
    "SELECT count(*) FROM (SELECT 1 FROM evidence WHERE source_id=? AND rowid>=? LIMIT 16384)";

// Changes whenever another connection commits to the file; this connection's
// own commits leave it as it is.
Result<std::int64_t> data_version(Connection& conn) {
    TVL_TRY(Statement stmt, conn.prepare("PRAGMA data_version"));
    TVL_TRY_VOID(stmt.step_row());
    return stmt.column_int64(0);
}

template <class Vector>
void append_vector(Vector& out, std::span<const std::uint8_t> blob) {
    std::size_t at = out.size();
    out.resize(at + EMBEDDING_DIM);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out.data() + at, blob.data(), EMBEDDING_BLOB_BYTES);
    } else {
        for (std::size_t i = 0; i < EMBEDDING_DIM; ++i) {
            std::uint32_t bits = 0;
            for (std::size_t b = 0; b < 4; ++b) bits |= std::uint32_t(blob[4 * i + b]) << (8 * b);
            out[at + i] = std::bit_cast<float>(bits);
        }
    }
}

template <class T>
std::size_t capacity_bytes(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

std::size_t capacity_bytes(const std::vector<float, LargePageAllocator<float>>& v) {
    return LargePageAllocator<float>::footprint(v.capacity() * sizeof(float));
}

}  // namespace

SourceState source_state_from(std::string_view status) {
    if (status == "queued") return SourceState::Queued;
    if (status == "processing") return SourceState::Processing;
    if (status == "ready") return SourceState::Ready;
    if (status == "failed") return SourceState::Failed;
    if (status == "deleted") return SourceState::Deleted;
    return SourceState::Other;
}

const float* EvidenceBlock::vector(std::size_t slot) const { return vectors.data() + slot * EMBEDDING_DIM; }

// ---- reading from the database ----

Status SearchCopy::refresh(Connection& conn, const std::atomic<bool>* stop) {
    bool deleted_since = false;
    TVL_TRY_VOID(read_sources(conn, deleted_since));
    // A deleted source's rows are gone from the database; its blocks go too,
    // before the last row held is taken (a new row may reuse a freed rowid).
    // Only deletions new since the last refresh cost a pass. Every status is
    // known now, so the highest keyword row of a source held is there still.
    if (deleted_since) drop_blocks_of_deleted();
    TVL_TRY_VOID(read_evidence_after(conn, last_rowid_, stop));
    return read_keywords(conn, stop);
}

Status SearchCopy::read_keywords(Connection& conn, const std::atomic<bool>* stop) {
    auto find = [this](std::string_view id) { return this->find(id); };
    if (keywords_open_) return keywords_.catch_up(conn, find);
    // A table the copy cannot follow leaves keyword searches to SQLite.
    if (!keywords_.open(conn).ok()) return {};
    TVL_TRY_VOID(keywords_.read_new_rows(conn, find, stop, keyword_threads_));
    keywords_open_ = true;
    return {};
}

bool SearchCopy::keywords_follow(Connection& conn) {
    if (!keywords_open_) return true;
    Result<bool> matches = keywords_.matches_table(conn);
    if (matches.ok() && *matches) return true;
    auto find = [this](std::string_view id) { return this->find(id); };
    return keywords_.catch_up(conn, find).ok();
}

Status SearchCopy::catch_up(Connection& conn) {
    TVL_TRY(std::int64_t version, data_version(conn));
    if (data_version_ == version) return {};
    // Every status read so far may be out of date from here on.
    ++generation_;
    TVL_TRY(bool in_place, last_rows_in_place(conn));
    if (in_place) {
        TVL_TRY_VOID(read_evidence_after(conn, last_rowid_, nullptr));
        TVL_TRY_VOID(read_keywords(conn, nullptr));
    } else {
        TVL_TRY_VOID(refresh(conn));
    }
    data_version_ = version;
    return {};
}

Result<bool> SearchCopy::check_sources(Connection& conn, const std::vector<const CopiedSource*>& sources) {
    TVL_TRY(Statement lookup, conn.prepare(kSourceQuery));
    bool changed = false;
    bool deleted = false;
    for (const CopiedSource* checking : sources) {
        const SourceState state = checking->state;
        const bool title_readable = checking->title_readable;
        TVL_TRY(CopiedSource * now, read_source(lookup, checking->id));
        // read_source changed the entry in place, when the database has it.
        const CopiedSource& after = now != nullptr ? *now : *checking;
        if (after.state != state || after.title_readable != title_readable) changed = true;
        if (after.state == SourceState::Deleted && after.blocks != 0) deleted = true;
    }
    if (deleted) drop_blocks_of_deleted();
    return changed;
}

Result<bool> SearchCopy::last_rows_in_place(Connection& conn) {
    auto holds = [&](const char* sql, std::int64_t rowid, std::string_view id) -> Result<bool> {
        TVL_TRY(Statement stmt, conn.prepare(sql));
        TVL_TRY_VOID(stmt.bind_int64(1, rowid));
        TVL_TRY(bool row, stmt.step());
        if (!row || stmt.column_type(0) != ColumnType::Text) return false;
        TVL_TRY(std::string_view now, stmt.column_text_view(0));
        return now == id;
    };
    if (newest_block_ != nullptr) {
        TVL_TRY(bool evidence, holds(kEvidenceIdQuery, last_rowid_, newest_block_->id(newest_block_->size() - 1)));
        if (!evidence) return false;
    }
    return true;
}

Result<CopiedSource*> SearchCopy::read_source(Statement& lookup, std::string_view id) {
    TVL_TRY_VOID(lookup.reset());
    TVL_TRY_VOID(lookup.bind_text(1, id));
    TVL_TRY(bool row, lookup.step());
    if (!row) {
        ++source_rows_read_;
        auto found = sources_.find(id);
        if (found == sources_.end()) return nullptr;
        // Another program removed the row: the source is deleted for the copy.
        source_gone(*found->second);
        return found->second.get();
    }
    return take_source_row(lookup);
}

void SearchCopy::source_gone(CopiedSource& source) {
    // The SQL search joins none of its rows any more, and the rowids of its
    // rows and of their keyword rows may be given to new ones: its blocks go
    // (the callers drop them) exactly as those of a source deleted by status.
    source.state = SourceState::Deleted;
    source.checked = generation_;
}

Result<CopiedSource*> SearchCopy::take_source_row(const Statement& row) {
    // A source whose id is not text joins no evidence row that reads.
    if (row.column_type(1) != ColumnType::Text) return nullptr;
    TVL_TRY(std::int64_t rowid, row.column_int64(0));
    TVL_TRY(std::string_view id, row.column_text_view(1));
    SourceState state = SourceState::Other;
    if (row.column_type(2) == ColumnType::Text) {
        TVL_TRY(std::string_view status, row.column_text_view(2));
        state = source_state_from(status);
    }
    TVL_TRY(std::int64_t title_readable, row.column_int64(3));
    ++source_rows_read_;
    auto found = sources_.find(id);
    if (found == sources_.end()) {
        auto source = std::make_unique<CopiedSource>();
        source->id = std::string(id);
        found = sources_.emplace(source->id, std::move(source)).first;
    }
    CopiedSource& source = *found->second;
    source.rowid = rowid;
    source.state = state;
    source.title_readable = title_readable != 0;
    source.checked = generation_;
    return &source;
}

Status SearchCopy::follow(Connection& conn) {
    TVL_TRY(data_version_, data_version(conn));
    return {};
}

Status SearchCopy::read_sources(Connection& conn, bool& deleted_since) {
    TVL_TRY(Statement stmt, conn.prepare(kSourcesQuery));
    ++listings_;
    while (true) {
        TVL_TRY(bool row, stmt.step());
        if (!row) break;
        TVL_TRY(CopiedSource * source, take_source_row(stmt));
        if (source == nullptr) continue;
        source->listed = listings_;
        if (source->state == SourceState::Deleted && source->blocks != 0) deleted_since = true;
    }
    // The sources whose rows are gone since the last time.
    for (auto& [id, source] : sources_) {
        if (source->listed == listings_ || source->state == SourceState::Deleted) continue;
        source_gone(*source);
        if (source->blocks != 0) deleted_since = true;
    }
    return {};
}

Status SearchCopy::read_evidence_after(Connection& conn, std::int64_t after, const std::atomic<bool>* stop) {
    TVL_TRY(Statement stmt, conn.prepare(kEvidenceQuery));
    TVL_TRY_VOID(stmt.bind_int64(1, after));
    TVL_TRY(Statement run_size, conn.prepare(kRunSizeQuery));
    std::optional<Statement> lookup;
    bool deleted = false;
    std::unique_ptr<EvidenceBlock> run;
    auto finish_run = [&] {
        if (!run) return;
        run->vectors.shrink_to_fit();
        run->vector_items.shrink_to_fit();
        run->ids.shrink_to_fit();
        insert_block(std::move(run));
    };
    std::size_t rows = 0;
    while (true) {
        if (stop != nullptr && (rows++ % 1024) == 0 && stop->load(std::memory_order_relaxed)) {
            finish_run();
            return Error(kStopped);
        }
        TVL_TRY(bool row, stmt.step());
        if (!row) break;
        TVL_TRY(std::int64_t rowid, stmt.column_int64(0));
        // Rows the join of the SQL search never yields: no source with that id
        // (the id is not text, or names no source), or a deleted source.
        if (stmt.column_type(2) != ColumnType::Text) continue;
        TVL_TRY(std::string_view source_id, stmt.column_text_view(2));
        const CopiedSource* source = this->source(source_id);
        // A source another connection wrote to: its status as it is now.
        if (source == nullptr || !checked(*source)) {
            if (!lookup) {
                TVL_TRY(Statement prepared, conn.prepare(kSourceQuery));
                lookup.emplace(std::move(prepared));
            }
            TVL_TRY(source, read_source(*lookup, source_id));
            if (source != nullptr && source->state == SourceState::Deleted && source->blocks != 0) deleted = true;
        }
        if (source == nullptr || source->state == SourceState::Deleted) continue;

        if (!run || run->source != source || run->size() == kBlockItems) {
            finish_run();
            run = std::make_unique<EvidenceBlock>();
            run->source = source;
            run->first_rowid = rowid;
            TVL_TRY_VOID(run_size.reset());
            TVL_TRY_VOID(run_size.bind_text(1, source_id));
            TVL_TRY_VOID(run_size.bind_int64(2, rowid));
            TVL_TRY_VOID(run_size.step_row());
            TVL_TRY(std::int64_t at_most, run_size.column_int64(0));
            std::size_t expected = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(at_most, 1)),
                                                         kBlockItems);
            run->kinds.reserve(expected);
            run->id_ends.reserve(expected);
            run->vector_items.reserve(expected);
            run->vectors.reserve(expected * EMBEDDING_DIM);
            run->ids.reserve(expected * 36);
        }
        TVL_TRY(std::int64_t readable, stmt.column_int64(5));
        const auto item = static_cast<std::uint32_t>(run->size());
        run->last_rowid = rowid;
        if (stmt.column_type(1) == ColumnType::Text) {
            TVL_TRY(std::string_view id, stmt.column_text_view(1));
            run->ids.append(id);
        }
        run->id_ends.push_back(static_cast<std::uint32_t>(run->ids.size()));
        std::uint32_t kind = UINT32_MAX;
        if (stmt.column_type(3) == ColumnType::Text) {
            TVL_TRY(std::string_view text, stmt.column_text_view(3));
            kind = intern_kind(text);
        }
        run->kinds.push_back(kind);
        if (stmt.column_type(4) == ColumnType::Blob) {
            TVL_TRY(std::span<const std::uint8_t> blob, stmt.column_blob(4));
            // Other lengths get no vector: keywords can still find the item.
            if (blob.size() == EMBEDDING_BLOB_BYTES) {
                append_vector(run->vectors, blob);
                run->vector_items.push_back(item);
            }
        }
        if (readable == 0) ++run->unreadable;
    }
    finish_run();
    if (deleted) drop_blocks_of_deleted();
    return {};
}

// ---- this process's own changes ----

void SearchCopy::source_enqueued(std::int64_t rowid, const std::string& id) {
    auto& slot = sources_[id];
    if (!slot) {
        slot = std::make_unique<CopiedSource>();
        slot->id = id;
    }
    slot->rowid = rowid;
    slot->state = SourceState::Queued;
    slot->title_readable = true;
    slot->checked = generation_;
}

void SearchCopy::set_state_unless_deleted(std::string_view id, SourceState state) {
    auto found = sources_.find(id);
    if (found == sources_.end() || found->second->state == SourceState::Deleted) return;
    found->second->state = state;
}

void SearchCopy::fail_interrupted() {
    for (auto& [id, source] : sources_)
        if (source->state == SourceState::Queued || source->state == SourceState::Processing)
            source->state = SourceState::Failed;
}

void SearchCopy::source_deleted(std::string_view id) {
    auto found = sources_.find(id);
    if (found == sources_.end()) return;
    // Its keyword rows went in the same transaction.
    if (keywords_open_) keywords_.source_rows_deleted(found->second.get());
    found->second->state = SourceState::Deleted;
    found->second->checked = generation_;  // for good: nothing follows a deletion
    if (found->second->blocks != 0) drop_blocks_of_deleted();
}

bool SearchCopy::evidence_committed(std::string_view source_id, const std::vector<CommittedItem>& items) {
    auto found = sources_.find(source_id);
    if (found == sources_.end()) return false;
    CopiedSource* source = found->second.get();
    // The commit read the status in its transaction and set it.
    source->state = SourceState::Ready;
    source->checked = generation_;
    if (items.empty()) return true;
    auto block = std::make_unique<EvidenceBlock>();
    block->source = source;
    block->first_rowid = items.front().rowid;
    block->last_rowid = items.back().rowid;
    std::size_t id_bytes = 0;
    for (const CommittedItem& item : items) id_bytes += item.id.size();
    block->ids.reserve(id_bytes);
    block->id_ends.reserve(items.size());
    block->kinds.reserve(items.size());
    block->vector_items.reserve(items.size());
    block->vectors.reserve(items.size() * EMBEDDING_DIM);
    for (const CommittedItem& item : items) {
        block->vector_items.push_back(static_cast<std::uint32_t>(block->size()));
        block->ids.append(item.id);
        block->id_ends.push_back(static_cast<std::uint32_t>(block->ids.size()));
        block->kinds.push_back(intern_kind(item.kind));
        block->vectors.insert(block->vectors.end(), item.vector.begin(), item.vector.end());
    }
    const EvidenceBlock* placed = block.get();
    insert_block(std::move(block));
    if (!keywords_open_) return true;
    std::vector<CommittedKeywordRow> rows;
    std::vector<ItemRef> refs;
    rows.reserve(items.size());
    refs.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].keyword_tokens == nullptr) return false;
        rows.push_back({items[i].keyword_rowid, items[i].keyword_tokens});
        refs.push_back({placed, static_cast<std::uint32_t>(i)});
    }
    return keywords_.rows_committed(rows, refs);
}

// ---- lookups ----

const CopiedSource* SearchCopy::source(std::string_view id) const {
    auto found = sources_.find(id);
    return found == sources_.end() ? nullptr : found->second.get();
}

std::optional<std::uint32_t> SearchCopy::kind_index(std::string_view kind) const {
    auto found = kind_indexes_.find(kind);
    if (found == kind_indexes_.end()) return std::nullopt;
    return found->second;
}

std::optional<ItemRef> SearchCopy::find(std::string_view id) const {
    auto found = items_.find(id);
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

SearchCopyStats SearchCopy::stats() const {
    SearchCopyStats s;
    s.installed = true;
    s.sources = sources_.size();
    s.blocks = blocks_.size();
    for (const auto& block : blocks_) {
        s.items += block->size();
        s.vectors += block->vector_items.size();
        s.vector_bytes += capacity_bytes(block->vectors);
        s.bytes += sizeof(EvidenceBlock) + capacity_bytes(block->vectors) + block->ids.capacity() +
                   capacity_bytes(block->id_ends) + capacity_bytes(block->kinds) +
                   capacity_bytes(block->vector_items);
    }
    // The id map: its buckets, and per entry a node holding the key, the value,
    // the cached hash and the next pointer, rounded up as the allocator does.
    constexpr std::size_t node = (sizeof(void*) + sizeof(std::string_view) + sizeof(ItemRef) + sizeof(std::size_t) + 15) / 16 * 16;
    s.bytes += items_.bucket_count() * sizeof(void*) + items_.size() * node;
    for (const auto& [id, source] : sources_) s.bytes += sizeof(CopiedSource) + 2 * id.capacity() + 64;
    s.bytes += capacity_bytes(blocks_) * 2;
    s.keyword_bytes = keywords_.footprint();
    s.bytes += s.keyword_bytes;
    s.block_passes = block_passes_;
    s.source_rows_read = source_rows_read_;
    return s;
}

std::unordered_map<std::string_view, std::size_t> SearchCopy::items_per_source() const {
    std::unordered_map<std::string_view, std::size_t> counts;
    for (const auto& block : blocks_) counts[block->source->id] += block->size();
    return counts;
}

// ---- private ----

std::uint32_t SearchCopy::intern_kind(std::string_view kind) {
    auto found = kind_indexes_.find(kind);
    if (found != kind_indexes_.end()) return found->second;
    auto index = static_cast<std::uint32_t>(kinds_.size());
    kinds_.emplace_back(kind);
    kind_indexes_.emplace(std::string(kind), index);
    return index;
}

void SearchCopy::insert_block(std::unique_ptr<EvidenceBlock> block) {
    // Readable items only: an item that does not read is never looked up,
    // since a search that could see it takes the SQL path.
    if (block->unreadable == 0) {
        for (std::uint32_t i = 0; i < block->size(); ++i) items_.emplace(block->id(i), ItemRef{block.get(), i});
        // Keyword rows read before their item (another program wrote them
        // first) join it now.
        if (keywords_open_)
            for (std::uint32_t i = 0; i < block->size(); ++i) keywords_.item_added(block->id(i), ItemRef{block.get(), i});
    }
    auto order = [](const std::unique_ptr<EvidenceBlock>& a, const std::unique_ptr<EvidenceBlock>& b) {
        if (a->source->rowid != b->source->rowid) return a->source->rowid < b->source->rowid;
        return a->first_rowid < b->first_rowid;
    };
    auto at = std::upper_bound(blocks_.begin(), blocks_.end(), block, order);
    ++sources_.find(block->source->id)->second->blocks;
    if (block->last_rowid >= last_rowid_) {
        last_rowid_ = block->last_rowid;
        newest_block_ = block.get();
    }
    blocks_.insert(at, std::move(block));
}

void SearchCopy::drop_blocks_of_deleted() {
    ++block_passes_;
    auto deleted = [](const auto& block) { return block->source->state == SourceState::Deleted; };
    auto gone = std::stable_partition(blocks_.begin(), blocks_.end(), [&](const auto& block) { return !deleted(block); });
    std::vector<const CopiedSource*> dropped_sources;
    for (auto it = gone; it != blocks_.end(); ++it) {
        const EvidenceBlock& block = **it;
        if (dropped_sources.empty() || dropped_sources.back() != block.source) dropped_sources.push_back(block.source);
        sources_.find(block.source->id)->second->blocks = 0;
        for (std::uint32_t i = 0; i < block.size(); ++i) {
            auto found = items_.find(block.id(i));
            if (found != items_.end() && found->second.block == &block) items_.erase(found);
        }
    }
    // The keyword rows' items, while their blocks are still there to tell.
    if (keywords_open_)
        for (const CopiedSource* source : dropped_sources) keywords_.source_dropped(source);
    blocks_.erase(gone, blocks_.end());
    last_rowid_ = std::numeric_limits<std::int64_t>::min();
    newest_block_ = nullptr;
    for (const auto& block : blocks_) {
        if (block->last_rowid >= last_rowid_) {
            last_rowid_ = block->last_rowid;
            newest_block_ = block.get();
        }
    }
}

}  // namespace tavrinel
