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

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "store/copy/fts_tokenizer.hpp"
#include "store/copy/posting_arena.hpp"

namespace tavrinel {

using DocNo = std::uint32_t;
using PostingBytes = std::vector<std::uint8_t, ArenaAllocator<std::uint8_t>>;
inline constexpr DocNo kNoDoc = std::numeric_limits<DocNo>::max();

// One token's postings.
class TokenPostings {
public:
    static constexpr std::size_t kBlockPostings = 128;

    explicit TokenPostings(PostingArena* arena) : bytes_(ArenaAllocator<std::uint8_t>(arena)) {}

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
    const PostingBytes& bytes() const { return bytes_; }
    PostingArena* arena() const { return bytes_.get_allocator().arena(); }

    // Rows that hold the token, dead ones left out, as of `live_epoch`.
    std::uint32_t live = 0;
    std::uint32_t live_epoch = 0;

private:
    PostingBytes bytes_;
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

    const PostingBytes* bytes_ = nullptr;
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

// A row's tokens as a tokenizer gave them, before the row is added: every
// distinct token once, with its count, and the row's size. Reused from row
// to row, so cutting a row allocates nothing once the buffers have grown.
struct RowTokens {
    struct Token {
        std::uint64_t hash;
        std::uint32_t offset;
        std::uint32_t size;
        std::uint32_t count;
    };
    std::string text;  // the distinct tokens back to back
    std::vector<Token> tokens;
    std::uint32_t length = 0;
    std::string_view token(const Token& t) const { return std::string_view(text).substr(t.offset, t.size); }

    // Every token as it came, before counting: one per thread that cuts.
    struct Scratch {
        std::string all;
        std::vector<Token> tokens;
    };
    // Cuts `text` with `tokenizer` into this row's tokens.
    Status cut(FtsTokenizer& tokenizer, std::string_view text, Scratch& scratch);
};

std::uint64_t token_hash(std::string_view token);

// Runs fn(0) .. fn(n - 1), each once, on as many threads as it likes, and
// returns when all have run.
using ParallelFor = std::function<void(std::size_t n, const std::function<void(std::size_t)>& fn)>;

class KeywordIndex {
public:
    // Tokens are spread over this many shards by their hashes, so that the
    // rows of a large batch are added by one thread per shard.
    static constexpr std::size_t kShards = 8;

    KeywordIndex() = default;
    KeywordIndex(const KeywordIndex&) = delete;
    KeywordIndex& operator=(const KeywordIndex&) = delete;

    // Adds a row of the keyword table; its rowid must lie above every live
    // row's (callers check with can_add). Returns its number.
    DocNo add(std::int64_t rowid, const RowTokens& row);
    // The same for rows in rowid order, their tokens added shard by shard
    // through `parallel`.
    void add_all(std::span<const std::int64_t> rowids, std::span<const RowTokens> rows, const ParallelFor& parallel);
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
    // The first row number whose rowid is at least `rowid` (docs() if none):
    // rows are numbered in rowid order, dead ones included.
    DocNo first_doc_from(std::int64_t rowid) const;

    // The totals bm25 takes: live rows and their tokens.
    std::int64_t rows() const { return rows_; }
    std::int64_t tokens() const { return tokens_; }

    // A token's postings, nothing when no row ever held it. Valid until the
    // next row is added.
    const TokenPostings* find(std::string_view token) const;
    // How many live rows hold the token, counted again after a removal.
    std::uint32_t live_rows(std::string_view token);

    std::size_t footprint() const;
    std::size_t distinct_tokens() const;

private:
    static constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t id = kFree;
    };
    // One shard's tokens: open addressing over their hashes, their text back
    // to back, and their postings.
    struct Shard {
        // Before the postings, which give their buffers back to it.
        std::unique_ptr<PostingArena> arena = std::make_unique<PostingArena>();
        std::vector<Slot> slots;
        std::string text;
        std::vector<std::uint32_t> ends;  // where each token's text ends
        std::vector<TokenPostings> postings;

        std::uint32_t lookup(std::string_view token, std::uint64_t hash) const;
        std::uint32_t intern(std::string_view token, std::uint64_t hash, std::uint32_t epoch);
        void grow();
    };
    static std::size_t shard_of(std::uint64_t hash) { return static_cast<std::size_t>(hash >> 61); }
    static_assert(kShards == 8, "shard_of takes the top three bits");

    DocNo add_doc(std::int64_t rowid, std::uint32_t length);
    // The row's tokens of one shard (its tokens are sorted by hash).
    void add_tokens(Shard& shard, std::size_t index, DocNo doc, const RowTokens& row);
    TokenPostings* find_mutable(std::string_view token);
    std::uint32_t recount(TokenPostings& list);
    // Rewrites a token's postings without those of dead rows.
    void drop_dead(TokenPostings& list) const;

    std::array<Shard, kShards> shards_;
    std::vector<std::int64_t> rowids_;
    std::vector<std::uint32_t> lengths_;
    std::vector<std::uint64_t> alive_;
    std::int64_t rows_ = 0;
    std::int64_t tokens_ = 0;
    std::uint32_t removals_ = 0;
};

}  // namespace tavrinel
