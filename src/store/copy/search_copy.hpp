// The in-memory copy of what the hybrid search needs: per evidence item its id,
// source, kind and stored vector, and per source its status. The store owns it
// and changes it under its lock in the same operations that change the
// database; changes committed by another connection to the same file are found
// through PRAGMA data_version and read in before the copy is used.
//
// Another connection's commit: the rows after the last the copy holds are read
// at once, with the status of each source they belong to. The other sources'
// statuses are not read again (that would be a pass over every source ever
// imported): each is only "unchecked" from then on, and a search reads the
// status of the unchecked sources that hold its candidates, ranking again when
// one has changed. A source that is deleted or fails elsewhere thus leaves the
// answers as soon as it would be in one. Rowids freed by a deletion may be
// given out again: before reading "after the last row", the copy checks that
// its last row is still there, and reads every source when it is not. A new
// row takes the rowid after the highest row left in its table, so once rows
// are deleted, reading goes on after the highest row of a source still held,
// not after the highest row ever read.
//
// Keyword rows: the copy holds the whole keyword table as an index of its own
// (KeywordCopy), each row placed on the item of its id, from which the
// keyword ranking is computed; it follows the table as keyword_copy.hpp says.
//
// Order: the candidates statement of the SQL search walks the sources in rowid
// order and each source's evidence through the evidence_source index, so in
// rowid order. The copy keeps its blocks in the same order (source rowid, then
// evidence rowid), which is what decides equal similarities.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "store/connection.hpp"
#include "store/copy/keyword_copy.hpp"
#include "store/copy/large_pages.hpp"

namespace tavrinel {

enum class SourceState : std::uint8_t { Queued, Processing, Ready, Failed, Deleted, Other };
SourceState source_state_from(std::string_view status);

struct CopiedSource {
    std::int64_t rowid = 0;
    std::string id;
    SourceState state = SourceState::Other;
    // False when its title is not text: the SQL search then fails on its rows.
    bool title_readable = true;
    // How many of the copy's blocks hold its rows.
    std::size_t blocks = 0;
    // The copy's generation in which its status was last read or set: older
    // than the copy's own when another connection may have changed it since.
    std::uint64_t checked = 0;
    // The last reading of every source that found its row.
    std::uint64_t listed = 0;
};

// A run of evidence rows of one source, consecutive in rowid order.
struct EvidenceBlock {
    const CopiedSource* source = nullptr;
    std::int64_t first_rowid = 0;
    std::int64_t last_rowid = 0;
    std::string ids;                          // every item's id, back to back
    std::vector<std::uint32_t> id_ends;       // item i's id ends at id_ends[i]
    std::vector<std::uint32_t> kinds;         // per item, an index into the copy's kinds
    std::vector<std::uint32_t> vector_items;  // the item of each stored vector, ascending
    // EMBEDDING_DIM values per entry of vector_items.
    std::vector<float, LargePageAllocator<float>> vectors;
    // Items whose row the SQL search's strict reader refuses (a column of
    // another storage type); a search that would read one takes the SQL path.
    std::uint32_t unreadable = 0;

    std::size_t size() const { return kinds.size(); }
    std::string_view id(std::size_t item) const {
        std::size_t begin = item == 0 ? 0 : id_ends[item - 1];
        return std::string_view(ids).substr(begin, id_ends[item] - begin);
    }
    const float* vector(std::size_t slot) const;
};

// One item of the copy.
struct ItemRef {
    const EvidenceBlock* block = nullptr;
    std::uint32_t item = 0;
    bool operator==(const ItemRef&) const = default;
};

// What a commit of this process stored, for the copy to take in.
struct CommittedItem {
    std::int64_t rowid;
    std::int64_t keyword_rowid;  // of its row in the keyword index
    const RowTokens* keyword_tokens;  // its text cut as FTS5 cut it
    std::string id;
    std::string_view kind;
    std::span<const float> vector;  // EMBEDDING_DIM values
};

struct SearchCopyStats {
    bool installed = false;
    std::size_t sources = 0;
    std::size_t items = 0;
    std::size_t vectors = 0;
    std::size_t blocks = 0;
    std::size_t bytes = 0;         // everything the copy holds
    std::size_t vector_bytes = 0;  // of which the vectors
    std::size_t keyword_bytes = 0; // of which the keyword index
    std::size_t scoring_threads = 0;
    std::size_t answered = 0;      // searches the copy has answered
    // Passes over every block to drop those of deleted sources: a cost each
    // deletion pays once, never again on a later catch-up.
    std::size_t block_passes = 0;
    // Source rows read so far (every one at a full read, one per lookup).
    std::size_t source_rows_read = 0;
};

class SearchCopy {
public:
    SearchCopy() = default;
    SearchCopy(const SearchCopy&) = delete;
    SearchCopy& operator=(const SearchCopy&) = delete;

    // Reads every source and evidence row that the copy does not reflect yet:
    // all source statuses, then the evidence after the last row it holds. Run
    // it inside one read transaction of `conn`, so it sees one state. Stops
    // early (with an error) when `stop` becomes true.
    Status refresh(Connection& conn, const std::atomic<bool>* stop = nullptr);

    // Catches up when another connection has committed since the last time:
    // reads the rows after the last it holds and leaves every other source
    // unchecked, or refreshes when its last rows are gone. `conn` must be the
    // connection whose data_version the copy follows, inside a transaction that
    // has read the database already.
    Status catch_up(Connection& conn);
    // Takes `conn`'s current data_version as the state the copy reflects.
    Status follow(Connection& conn);

    // This process's own changes, mirrored right after the database took them.
    void source_enqueued(std::int64_t rowid, const std::string& id);
    // The status change of the statements that skip deleted sources.
    void set_state_unless_deleted(std::string_view id, SourceState state);
    // The start-up recovery: every queued or processing source fails.
    void fail_interrupted();
    void source_deleted(std::string_view id);
    // A successful commit's rows; false when the copy does not know the source.
    bool evidence_committed(std::string_view source_id, const std::vector<CommittedItem>& items);

    // Whether the source's status is known as the database has it now.
    bool checked(const CopiedSource& source) const { return source.checked == generation_; }
    // Reads the status of each source again; true when one of them changed
    // (its blocks are gone when it was deleted).
    Result<bool> check_sources(Connection& conn, const std::vector<const CopiedSource*>& sources);

    // Lookups for the search.
    const CopiedSource* source(std::string_view id) const;
    std::optional<std::uint32_t> kind_index(std::string_view kind) const;
    std::optional<ItemRef> find(std::string_view id) const;
    // The keyword table's copy; usable only when keywords_usable(): a table
    // declared otherwise than the schema declares it, or an SQLite without
    // FTS5's unicode61, leaves keyword searches to the SQL search.
    const KeywordCopy& keywords() const { return keywords_; }
    KeywordCopy& keywords() { return keywords_; }
    bool keywords_usable() const { return keywords_open_; }
    // After this process's own change to the keyword table: checks the
    // index's totals against FTS5's, and finds what else changed when they
    // differ (a deletion also removed rows the copy had not placed). False
    // when the index cannot follow.
    bool keywords_follow(Connection& conn);
    // Threads that cut the keyword table's texts while the copy is first read.
    void set_keyword_threads(std::size_t threads) { keyword_threads_ = threads; }
    // In the candidates' order.
    const std::vector<std::unique_ptr<EvidenceBlock>>& blocks() const { return blocks_; }

    SearchCopyStats stats() const;
    // How many evidence rows the copy holds per source id: every row of each
    // source that is not deleted (sources deleted elsewhere may still be
    // counted until a search or a full read finds them out).
    std::unordered_map<std::string_view, std::size_t> items_per_source() const;

    // Rows per block while reading: bounds the memory a growing block wastes.
    static constexpr std::size_t kBlockItems = 16384;

private:
    // Lookups by string_view without building a std::string per row.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    template <class T>
    using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

    std::uint32_t intern_kind(std::string_view kind);
    void insert_block(std::unique_ptr<EvidenceBlock> block);
    // One pass over the blocks, dropping those of every deleted source.
    void drop_blocks_of_deleted();
    // The keyword table's rows not read yet, or, once read, what changed.
    Status read_keywords(Connection& conn, const std::atomic<bool>* stop);
    // Whether the last evidence row the copy has read still holds what it
    // read there: if not, rows were deleted that new rows may have replaced
    // under the same rowids.
    Result<bool> last_rows_in_place(Connection& conn);
    // Reads one source's row through `lookup` (the statement of one source by
    // id); nullptr when the database has no such source and the copy knew
    // none, and the copy's source marked deleted when its row has gone.
    Result<CopiedSource*> read_source(Statement& lookup, std::string_view id);
    // A source whose row another program removed (with its evidence, which
    // the schema's cascade invites): deleted, as far as the copy goes.
    void source_gone(CopiedSource& source);
    // Takes in the source row `row` stands on (rowid, id, status, whether the
    // title is text); nullptr when its id is not text.
    Result<CopiedSource*> take_source_row(const Statement& row);
    // Reads every source's status; `deleted_since` becomes true when a source
    // that has blocks is deleted now.
    Status read_sources(Connection& conn, bool& deleted_since);
    Status read_evidence_after(Connection& conn, std::int64_t rowid, const std::atomic<bool>* stop);

    TextMap<std::unique_ptr<CopiedSource>> sources_;
    std::vector<std::string> kinds_;
    TextMap<std::uint32_t> kind_indexes_;
    std::vector<std::unique_ptr<EvidenceBlock>> blocks_;
    std::unordered_map<std::string_view, ItemRef> items_;
    std::optional<std::int64_t> data_version_;
    // Moves on at every catch-up with another connection's commit.
    std::uint64_t generation_ = 1;
    // Moves on at every reading of all sources.
    std::uint64_t listings_ = 0;
    std::size_t source_rows_read_ = 0;
    // The block holding the row at last_rowid_.
    const EvidenceBlock* newest_block_ = nullptr;
    // The highest evidence rowid the blocks hold: new rows come after it.
    std::int64_t last_rowid_ = std::numeric_limits<std::int64_t>::min();
    std::size_t block_passes_ = 0;
    KeywordCopy keywords_;
    bool keywords_open_ = false;
    std::size_t keyword_threads_ = 1;
};

}  // namespace tavrinel
