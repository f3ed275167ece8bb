/*
 * Builds and reads the in-memory keyword index. TokenPostings::append encodes each posting into a
 * token's varint blocks. PostingCursor decodes one block at a time and walks or seeks across
 * blocks by their headers. KeywordIndex numbers rows in rowid order, marks them live in a bit set
 * and keeps the bm25 totals. Removing a row only clears its bit and advances the removal epoch;
 * recount later brings a token's live count up to date and may rewrite its postings without the
 * dead rows.
 */
#include "store/keyword_index.hpp"

#include <algorithm>
#include <cstring>

namespace tavrinel {

namespace {

// Seven bits per byte, lowest first, with the high bit set on every byte but the last: 300 becomes
// 0xAC 0x02.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

// Reads one varint and moves `at` past it; it stops only at a byte with the high bit clear, so the
// bytes must hold a whole varint.
std::uint64_t get_varint(const std::uint8_t*& at) {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        std::uint8_t byte = *at++;
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return value;
    }
}

// Copied with memcpy because a header can start at any byte offset in the buffer.
TokenPostings::BlockHeader read_header(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    TokenPostings::BlockHeader header;
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    return header;
}

void write_header(std::vector<std::uint8_t>& bytes, std::size_t offset, const TokenPostings::BlockHeader& header) {
    std::memcpy(bytes.data() + offset, &header, sizeof header);
}

// Dead postings are dropped once they are this share of a token's postings.
constexpr std::uint32_t kDropDeadShare = 4;  // a quarter

}  // namespace

// ---- TokenPostings ----

void TokenPostings::append(DocNo doc, std::uint32_t count, std::uint32_t length) {
    BlockHeader header;
    // A new block starts for the first posting or when the tail block already has 128 postings;
    // its header space is reserved before the posting bytes.
    if (postings_ == 0 || read_header(bytes_, tail_).postings == kBlockPostings) {
        tail_ = static_cast<std::uint32_t>(bytes_.size());
        header = {doc, length, count, 0, 0};
        bytes_.resize(bytes_.size() + kHeaderBytes);
    } else {
        header = read_header(bytes_, tail_);
    }
    const std::size_t before = bytes_.size();
    // The first posting of all counts from "before row 0".
    const std::uint64_t gap = postings_ == 0 ? std::uint64_t{doc} + 1 : std::uint64_t{doc} - last_doc_;
    put_varint(bytes_, (gap << 1) | (count == 1 ? 1u : 0u));
    if (count != 1) put_varint(bytes_, count);
    header.last_doc = doc;
    header.min_length = std::min(header.min_length, length);
    header.max_count = std::max(header.max_count, count);
    header.postings = static_cast<std::uint16_t>(header.postings + 1);
    // 128 postings, each at most two 5-byte varints, stay far inside 16 bits.
    header.bytes = static_cast<std::uint16_t>(header.bytes + (bytes_.size() - before));
    write_header(bytes_, tail_, header);
    ++postings_;
    last_doc_ = doc;
    max_count_ = std::max(max_count_, count);
    min_length_ = std::min(min_length_, length);
}

// ---- PostingCursor ----

void PostingCursor::load_block(std::size_t offset, DocNo before) {
    // An offset past the buffer's end means no block is left, and the cursor reports done.
    decoded_ = false;
    at_ = 0;
    if (offset >= bytes_->size()) {
        doc_ = kNoDoc;
        return;
    }
    block_ = offset;
    before_ = before;
    header_ = read_header(*bytes_, offset);
    decode();
}

void PostingCursor::decode() {
    const std::uint8_t* at = bytes_->data() + block_ + TokenPostings::kHeaderBytes;
    DocNo last = before_;
    for (std::uint16_t i = 0; i < header_.postings; ++i) {
        std::uint64_t word = get_varint(at);
        // From "before row 0", kNoDoc + 1 wraps to 0: the first gap is doc + 1.
        last = static_cast<DocNo>(last + (word >> 1));
        docs_[i] = last;
        // A set low bit means count 1, and no count varint follows.
        counts_[i] = (word & 1) != 0 ? 1 : static_cast<std::uint32_t>(get_varint(at));
    }
    size_ = header_.postings;
    decoded_ = true;
    doc_ = docs_[0];
    count_ = counts_[0];
}

void PostingCursor::next() {
    if (doc_ == kNoDoc) return;
    if (++at_ < size_) {
        doc_ = docs_[at_];
        count_ = counts_[at_];
        return;
    }
    // The next header sits right after this block's posting bytes, and its first gap counts from
    // this block's last row.
    load_block(block_ + TokenPostings::kHeaderBytes + header_.bytes, header_.last_doc);
}

// The cursor never moves back. If it ends on blocks ending at rows 127, 300 and 500 and seeks 350,
// it skips the second block by its header and decodes the third from row 300.
void PostingCursor::seek(DocNo target) {
    if (doc_ == kNoDoc || doc_ >= target) return;
    // Whole blocks that end before the target, by their headers alone.
    if (header_.last_doc < target) {
        std::size_t offset = block_;
        TokenPostings::BlockHeader header = header_;
        while (header.last_doc < target) {
            DocNo last = header.last_doc;
            offset += TokenPostings::kHeaderBytes + header.bytes;
            if (offset >= bytes_->size()) {
                doc_ = kNoDoc;
                return;
            }
            header = read_header(*bytes_, offset);
            if (header.last_doc >= target) {
                load_block(offset, last);
                break;
            }
        }
    }
    while (doc_ < target) next();
}

// ---- KeywordIndex ----

Result<KeywordIndex::RowTokens> KeywordIndex::cut(FtsTokenizer& tokenizer, std::string_view text) {
    // Sorting puts equal tokens side by side, so each run becomes one (token, count) pair. Tokens
    // b, a, b give a:1 and b:2; the length is whatever tokenize returns.
    RowTokens row;
    std::vector<std::string> all;
    TVL_TRY(row.length, tokenizer.tokenize(text, [&](std::string_view token) { all.emplace_back(token); }));
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i < all.size();) {
        std::size_t j = i;
        while (j < all.size() && all[j] == all[i]) ++j;
        row.tokens.emplace_back(std::move(all[i]), static_cast<std::uint32_t>(j - i));
        i = j;
    }
    return row;
}

// Row numbers stay below kNoDoc, which cursors use as their end marker.
bool KeywordIndex::can_add(std::int64_t rowid) const {
    std::optional<std::int64_t> last = last_rowid();
    return (!last || rowid > *last) && rowids_.size() < kNoDoc - 1;
}

DocNo KeywordIndex::add(std::int64_t rowid, const RowTokens& row) {
    const auto doc = static_cast<DocNo>(rowids_.size());
    // Dead rows at the end may hold rowids at or above the new one (the table
    // gives the rowids of its highest rows out again once they are gone):
    // they take the rowid just below, so that rowids stay in order for
    // doc_of's search and no dead row can be found by the new row's rowid.
    for (std::size_t i = rowids_.size(); i > 0 && rowids_[i - 1] >= rowid; --i) rowids_[i - 1] = rowid - 1;
    rowids_.push_back(rowid);
    lengths_.push_back(row.length);
    // One 64-bit word is added each 64 rows; for example, doc 64 opens word 1.
    if (alive_.size() * 64 <= doc) alive_.push_back(0);
    alive_[doc / 64] |= std::uint64_t{1} << (doc % 64);
    ++rows_;
    tokens_ += row.length;
    for (const auto& [token, count] : row.tokens) {
        TokenPostings& list = tokens_by_text_[token];
        list.append(doc, count, row.length);
        // A token whose count is stale for this epoch is left alone; its next recount will include
        // this row.
        if (list.live_epoch == removals_) ++list.live;
    }
    return doc;
}

void KeywordIndex::remove(DocNo doc) {
    // Ignoring unknown or already dead rows keeps the totals from being taken off twice.
    if (doc >= rowids_.size() || !alive(doc)) return;
    alive_[doc / 64] &= ~(std::uint64_t{1} << (doc % 64));
    --rows_;
    tokens_ -= lengths_[doc];
    ++dead_;
    // Advancing the epoch makes every token's cached live count stale.
    ++removals_;
}

// lower_bound relies on add keeping rowids_ sorted. Dead rows may share a rowid after add rewrites
// them, so the run of equal rowids is scanned for the live row.
std::optional<DocNo> KeywordIndex::doc_of(std::int64_t rowid) const {
    auto at = std::lower_bound(rowids_.begin(), rowids_.end(), rowid);
    for (; at != rowids_.end() && *at == rowid; ++at) {
        auto doc = static_cast<DocNo>(at - rowids_.begin());
        if (alive(doc)) return doc;
    }
    return std::nullopt;
}

// Searches back from the newest row; with no rows, or only dead ones, there is none.
std::optional<std::int64_t> KeywordIndex::last_rowid() const {
    for (std::size_t i = rowids_.size(); i > 0; --i)
        if (alive(static_cast<DocNo>(i - 1))) return rowids_[i - 1];
    return std::nullopt;
}

const TokenPostings* KeywordIndex::find(std::string_view token) const {
    // The map's keys are std::string, so the view is copied to look it up.
    auto found = tokens_by_text_.find(std::string(token));
    return found == tokens_by_text_.end() ? nullptr : &found->second;
}

std::uint32_t KeywordIndex::live_rows(std::string_view token) {
    auto found = tokens_by_text_.find(std::string(token));
    if (found == tokens_by_text_.end()) return 0;
    return recount(found->second);
}

// A stale count walks all postings. With 100 postings and 74 live, 26 × 4 = 104 > 100 and the dead
// ones are dropped; with 75 live, 100 is not above 100, so they stay.
std::uint32_t KeywordIndex::recount(TokenPostings& list) {
    if (list.live_epoch == removals_) return list.live;
    std::uint32_t live = 0;
    for (PostingCursor cursor(list); !cursor.done(); cursor.next()) live += alive(cursor.doc()) ? 1 : 0;
    list.live = live;
    list.live_epoch = removals_;
    if ((list.postings() - live) * kDropDeadShare > list.postings()) drop_dead(list);
    return live;
}

// The live postings are appended again in order, each with its row's stored length. The live count
// and epoch carry over, since the set of live rows is unchanged.
void KeywordIndex::drop_dead(TokenPostings& list) const {
    TokenPostings kept;
    for (PostingCursor cursor(list); !cursor.done(); cursor.next())
        if (alive(cursor.doc())) kept.append(cursor.doc(), cursor.count(), lengths_[cursor.doc()]);
    kept.live = list.live;
    kept.live_epoch = list.live_epoch;
    list = std::move(kept);
}

// An estimate from capacities. A token longer than 15 characters adds its own buffer; a shorter
// one adds none.
std::size_t KeywordIndex::footprint() const {
    std::size_t bytes = rowids_.capacity() * sizeof(std::int64_t) + lengths_.capacity() * sizeof(std::uint32_t) +
                        alive_.capacity() * sizeof(std::uint64_t);
    // Per token its map node (key, postings, hash, link) and its buffer.
    bytes += tokens_by_text_.bucket_count() * sizeof(void*);
    for (const auto& [token, list] : tokens_by_text_)
        bytes += 16 + sizeof(std::string) + (token.size() > 15 ? token.capacity() + 1 : 0) + list.footprint() + 16;
    return bytes;
}

}  // namespace tavrinel
