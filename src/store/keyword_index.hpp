// An inverted index of the keyword table held in memory, so that the keyword
// ranking can be computed without FTS5 scoring every match: per token the rows
// that hold it with how often, per row its size in tokens, and the table's
// totals that bm25 takes (rows, tokens, rows per token).
//
// Rows are numbered (DocNo) in the order they are added, which must be the
// order of their rowids in the keyword table: new rows of the table always
// take rowids above every row left in it, so adding them at the end keeps the
// live rows in rowid order, and rows of equal bm25 keep FTS5's order.
//
// A token's postings are blocks of up to kBlockPostings rows, back to back in
// one buffer: a header (the block's last row, its highest count, its shortest
// row, how many postings and bytes) and the postings, each the distance from
// the row before as a varint whose low bit says "count 1", the count following
// as a varint otherwise. Most postings take one byte, and a search walks the
// headers to skip whole blocks.
//
// A removed row stays in the postings, marked dead, and the rows-per-token
// counts are brought up to date lazily: each token keeps the removal epoch at
// which it counted its live rows, and counts again (dropping its dead
// postings when they are many) the first time a search needs it after a
// removal. The table's row and token totals are kept exact at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "store/fts_tokenizer.hpp"

namespace tavrinel {

using DocNo = std::uint32_t;
inline constexpr DocNo kNoDoc = std::numeric_limits<DocNo>::max();

// One token's postings.
class TokenPostings {
public:
    static constexpr std::size_t kBlockPostings = 128;

    struct BlockHeader {
        DocNo last_doc;
        std::uint32_t min_length;
        std::uint32_t max_count;
        std::uint16_t postings;
        std::uint16_t bytes;
    };
    static constexpr std::size_t kHeaderBytes = sizeof(BlockHeader);

    void append(DocNo doc, std::uint32_t count, std::uint32_t length);

    std::uint32_t postings() const { return postings_; }
    std::uint32_t max_count() const { return max_count_; }
    std::uint32_t min_length() const { return min_length_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::size_t footprint() const { return bytes_.capacity() + sizeof(*this); }

    // Rows that hold the token, dead ones left out, as of `live_epoch`.
    std::uint32_t live = 0;
    std::uint32_t live_epoch = 0;

private:
    std::vector<std::uint8_t> bytes_;
    std::uint32_t postings_ = 0;
    std::uint32_t tail_ = 0;  // offset of the last block's header
    DocNo last_doc_ = kNoDoc;
    std::uint32_t max_count_ = 0;
    std::uint32_t min_length_ = std::numeric_limits<std::uint32_t>::max();
};

// Reads one token's postings in row order.
class PostingCursor {
public:
    PostingCursor() = default;
    explicit PostingCursor(const TokenPostings& list) : bytes_(&list.bytes()) { load_block(0, kNoDoc); }

    DocNo doc() const { return doc_; }
    std::uint32_t count() const { return count_; }
    bool done() const { return doc_ == kNoDoc; }
    // The header of the block the cursor is in.
    const TokenPostings::BlockHeader& block() const { return header_; }

    void next();
    // To the first posting at or after `target`; skips whole blocks by their
    // headers.
    void seek(DocNo target);

private:
    void load_block(std::size_t offset, DocNo before);
    void decode();

    const std::vector<std::uint8_t>* bytes_ = nullptr;
    std::size_t block_ = 0;  // offset of the current block's header
    TokenPostings::BlockHeader header_{};
    DocNo before_ = kNoDoc;  // the row before the block's first, kNoDoc before the first block
    bool decoded_ = false;
    std::uint16_t at_ = 0;
    std::uint16_t size_ = 0;
    DocNo docs_[TokenPostings::kBlockPostings];
    std::uint32_t counts_[TokenPostings::kBlockPostings];
    DocNo doc_ = kNoDoc;
    std::uint32_t count_ = 0;
};

class KeywordIndex {
public:
    KeywordIndex() = default;
    KeywordIndex(const KeywordIndex&) = delete;
    KeywordIndex& operator=(const KeywordIndex&) = delete;

    // A row's tokens as a tokenizer gave them, before it is added: every
    // distinct token with its count, and the row's size.
    struct RowTokens {
        std::vector<std::pair<std::string, std::uint32_t>> tokens;
        std::uint32_t length = 0;
    };
    static Result<RowTokens> cut(FtsTokenizer& tokenizer, std::string_view text);

    // Adds a row of the keyword table; its rowid must lie above every live
    // row's (callers check with can_add). Returns its number.
    DocNo add(std::int64_t rowid, const RowTokens& row);
    bool can_add(std::int64_t rowid) const;
    // Marks a row removed from the table.
    void remove(DocNo doc);

    // The live row with this rowid.
    std::optional<DocNo> doc_of(std::int64_t rowid) const;
    std::int64_t rowid(DocNo doc) const { return rowids_[doc]; }
    std::uint32_t length(DocNo doc) const { return lengths_[doc]; }
    bool alive(DocNo doc) const { return (alive_[doc / 64] >> (doc % 64)) & 1u; }
    // Every row number given out so far, dead ones included.
    DocNo docs() const { return static_cast<DocNo>(rowids_.size()); }
    // The highest rowid of a live row, when there is one.
    std::optional<std::int64_t> last_rowid() const;

    // The totals bm25 takes: live rows and their tokens.
    std::int64_t rows() const { return rows_; }
    std::int64_t tokens() const { return tokens_; }

    // A token's postings, nothing when no row ever held it.
    const TokenPostings* find(std::string_view token) const;
    // How many live rows hold the token, counted again after a removal.
    std::uint32_t live_rows(std::string_view token);

    std::size_t footprint() const;

private:
    std::uint32_t recount(TokenPostings& list);
    // Rewrites a token's postings without those of dead rows.
    void drop_dead(TokenPostings& list) const;

    std::unordered_map<std::string, TokenPostings> tokens_by_text_;
    std::vector<std::int64_t> rowids_;
    std::vector<std::uint32_t> lengths_;
    std::vector<std::uint64_t> alive_;
    std::int64_t rows_ = 0;
    std::int64_t tokens_ = 0;
    std::uint32_t removals_ = 0;
    DocNo dead_ = 0;
};

}  // namespace tavrinel
