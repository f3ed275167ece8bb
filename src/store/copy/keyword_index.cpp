/*
 * Keeps the keyword table as per-token posting lists: each list is a run of blocks, each a fixed
 * header followed by varint postings, which TokenPostings::append writes and PostingCursor reads
 * back one block at a time. A row is first cut by RowTokens::cut into distinct tokens with counts,
 * sorted by hash, then given the next row number and appended to its tokens' lists. Tokens live in
 * eight shards, each an open-addressing table whose text and posting lists belong to it alone,
 * chosen by the top bits of the hash. Removal only clears a bit and bumps an epoch, and per-token
 * live counts are redone by recount when next asked.
 */
#include "store/copy/keyword_index.hpp"

#include <algorithm>
#include <cstring>

namespace tavrinel {

namespace {

// Seven bits per byte, low bits first, the high bit set on every byte but the last: 300 becomes
// 0xAC then 0x02.
void put_varint(PostingBytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

// Stops at the first byte without its high bit and leaves `at` just past it, so the caller's
// pointer walks the postings.
std::uint64_t get_varint(const std::uint8_t*& at) {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        std::uint8_t byte = *at++;
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return value;
    }
}

// Headers sit at arbitrary byte offsets in the buffer, so they are copied out and back rather than
// read in place.
TokenPostings::BlockHeader read_header(const PostingBytes& bytes, std::size_t offset) {
    TokenPostings::BlockHeader header;
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    return header;
}

void write_header(PostingBytes& bytes, std::size_t offset, const TokenPostings::BlockHeader& header) {
    std::memcpy(bytes.data() + offset, &header, sizeof header);
}

// Dead postings are dropped once they are this share of a token's postings.
constexpr std::uint32_t kDropDeadShare = 4;  // a quarter

}  // namespace

// ---- TokenPostings ----

void TokenPostings::append(DocNo doc, std::uint32_t count, std::uint32_t length) {
    // A new block is opened for the first posting and whenever the tail block holds
    // kBlockPostings. Its header starts from this posting's values, and its offset becomes tail_.
    BlockHeader header;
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
    // The low bit flags count 1, so most postings are one byte. Example: doc 5 first gives gap 6
    // and word 13. Doc 7 with count 3 next gives gap 2, word 4, then 3.
    put_varint(bytes_, (gap << 1) | (count == 1 ? 1u : 0u));
    if (count != 1) put_varint(bytes_, count);
    header.last_doc = doc;
    header.min_length = std::min(header.min_length, length);
    header.max_count = std::max(header.max_count, count);
    header.postings = static_cast<std::uint16_t>(header.postings + 1);
    // A header's bytes counts only its postings, not the header, which is how next and seek find
    // the following block.
    header.bytes = static_cast<std::uint16_t>(header.bytes + (bytes_.size() - before));
    write_header(bytes_, tail_, header);
    ++postings_;
    last_doc_ = doc;
    max_count_ = std::max(max_count_, count);
    min_length_ = std::min(min_length_, length);
}

// ---- PostingCursor ----

void PostingCursor::load_block(std::size_t offset, DocNo before) {
    // An offset at or past the end means no block is left; kNoDoc then marks the cursor done.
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
    // Gaps are summed from the row before the block. For a later block, that is the previous
    // block's last_doc, as next passes it in.
    DocNo last = before_;
    for (std::uint16_t i = 0; i < header_.postings; ++i) {
        std::uint64_t word = get_varint(at);
        // From "before row 0", kNoDoc + 1 wraps to 0: the first gap is doc + 1.
        last = static_cast<DocNo>(last + (word >> 1));
        docs_[i] = last;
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
    // The next block starts right after this block's postings.
    load_block(block_ + TokenPostings::kHeaderBytes + header_.bytes, header_.last_doc);
}

void PostingCursor::seek(DocNo target) {
    // A cursor already at or past the target stays put, so seek never moves backward.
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
                // The last block skipped ends at `last`, which is where this block's first gap
                // counts from.
                load_block(offset, last);
                break;
            }
        }
    }
    while (doc_ < target) next();
}

// ---- KeywordIndex ----

std::uint64_t token_hash(std::string_view token) { return std::hash<std::string_view>{}(token); }

// Every token is gathered with count 1, then sorted so that equal tokens lie together. Each run is
// merged into one token whose count is the run's length, with its text copied once. Example: "a b
// a" gives a with 2 and b with 1.
Status RowTokens::cut(FtsTokenizer& tokenizer, std::string_view input, Scratch& scratch) {
    std::string& all_ = scratch.all;
    std::vector<Token>& scratch_ = scratch.tokens;
    all_.clear();
    scratch_.clear();
    text.clear();
    tokens.clear();
    auto on_token = [&](std::string_view token) {
        scratch_.push_back({token_hash(token), static_cast<std::uint32_t>(all_.size()),
                            static_cast<std::uint32_t>(token.size()), 1});
        all_.append(token);
    };
    TVL_TRY(length, tokenizer.tokenize(input, on_token));
    auto bytes = [&](const Token& t) { return std::string_view(all_).substr(t.offset, t.size); };
    // Ordering by hash also orders tokens by shard, since shard_of takes the hash's top bits;
    // add_tokens relies on this.
    std::sort(scratch_.begin(), scratch_.end(), [&](const Token& a, const Token& b) {
        return a.hash != b.hash ? a.hash < b.hash : bytes(a) < bytes(b);
    });
    // Room for every token at once (rows after the first of a buffer's life
    // mostly fit in what it has already).
    if (tokens.capacity() < scratch_.size()) tokens.reserve(scratch_.size());
    if (text.capacity() < all_.size()) text.reserve(all_.size());
    for (std::size_t i = 0; i < scratch_.size();) {
        std::size_t j = i + 1;
        while (j < scratch_.size() && scratch_[j].hash == scratch_[i].hash && bytes(scratch_[j]) == bytes(scratch_[i])) ++j;
        Token t = scratch_[i];
        t.count = static_cast<std::uint32_t>(j - i);
        t.offset = static_cast<std::uint32_t>(text.size());
        text.append(bytes(scratch_[i]));
        tokens.push_back(t);
        i = j;
    }
    return {};
}

bool KeywordIndex::can_add(std::int64_t rowid) const {
    std::optional<std::int64_t> last = last_rowid();
    // Only the last live rowid matters: dead rows above it are lowered by add_doc. The size bound
    // keeps every row number below kNoDoc, which the cursor takes as its end.
    return (!last || rowid > *last) && rowids_.size() < kNoDoc - 1;
}

DocNo KeywordIndex::add_doc(std::int64_t rowid, std::uint32_t length) {
    const auto doc = static_cast<DocNo>(rowids_.size());
    // Dead rows at the end may hold rowids at or above the new one (the table
    // gives the rowids of its highest rows out again once they are gone):
    // they take the rowid just below, so that rowids stay in order for
    // doc_of's search and no dead row can be found by the new row's rowid.
    for (std::size_t i = rowids_.size(); i > 0 && rowids_[i - 1] >= rowid; --i) rowids_[i - 1] = rowid - 1;
    rowids_.push_back(rowid);
    lengths_.push_back(length);
    // One 64-bit word per 64 rows: row 64 opens the second word.
    if (alive_.size() * 64 <= doc) alive_.push_back(0);
    alive_[doc / 64] |= std::uint64_t{1} << (doc % 64);
    ++rows_;
    tokens_ += length;
    return doc;
}

void KeywordIndex::add_tokens(Shard& shard, std::size_t index, DocNo doc, const RowTokens& row) {
    // The row's tokens are sorted by hash, so a shard's lie together.
    auto first = std::lower_bound(row.tokens.begin(), row.tokens.end(), index,
                                  [](const RowTokens::Token& t, std::size_t s) { return shard_of(t.hash) < s; });
    for (auto t = first; t != row.tokens.end() && shard_of(t->hash) == index; ++t) {
        TokenPostings& list = shard.postings[shard.intern(row.token(*t), t->hash, removals_)];
        list.append(doc, t->count, row.length);
        // A list whose count is current at this epoch stays current by counting the new row. A
        // stale one is left for recount, which will see it.
        if (list.live_epoch == removals_) ++list.live;
    }
}

DocNo KeywordIndex::add(std::int64_t rowid, const RowTokens& row) {
    const DocNo doc = add_doc(rowid, row.length);
    for (std::size_t s = 0; s < kShards; ++s) add_tokens(shards_[s], s, doc, row);
    return doc;
}

void KeywordIndex::add_all(std::span<const std::int64_t> rowids, std::span<const RowTokens> rows,
                           const ParallelFor& parallel) {
    if (rows.empty()) return;
    // All rows are numbered first, one after another, so row i is first + i. Each shard's pass
    // then touches only that shard's table.
    const DocNo first = add_doc(rowids[0], rows[0].length);
    for (std::size_t i = 1; i < rows.size(); ++i) add_doc(rowids[i], rows[i].length);
    parallel(kShards, [&](std::size_t s) {
        for (std::size_t i = 0; i < rows.size(); ++i) add_tokens(shards_[s], s, first + static_cast<DocNo>(i), rows[i]);
    });
}

void KeywordIndex::remove(DocNo doc) {
    // Out-of-range or already dead rows are ignored, so a repeated removal does not subtract the
    // totals twice.
    if (doc >= rowids_.size() || !alive(doc)) return;
    alive_[doc / 64] &= ~(std::uint64_t{1} << (doc % 64));
    --rows_;
    tokens_ -= lengths_[doc];
    // A new epoch makes every token's live count stale at once.
    ++removals_;
}

std::optional<DocNo> KeywordIndex::doc_of(std::int64_t rowid) const {
    // rowids_ never decreases but may repeat after add_doc lowers dead rows, so equal rowids are
    // scanned for the live one.
    auto at = std::lower_bound(rowids_.begin(), rowids_.end(), rowid);
    for (; at != rowids_.end() && *at == rowid; ++at) {
        auto doc = static_cast<DocNo>(at - rowids_.begin());
        if (alive(doc)) return doc;
    }
    return std::nullopt;
}

DocNo KeywordIndex::first_doc_from(std::int64_t rowid) const {
    return static_cast<DocNo>(std::lower_bound(rowids_.begin(), rowids_.end(), rowid) - rowids_.begin());
}

std::optional<std::int64_t> KeywordIndex::last_rowid() const {
    // Walks back over trailing dead rows.
    for (std::size_t i = rowids_.size(); i > 0; --i)
        if (alive(static_cast<DocNo>(i - 1))) return rowids_[i - 1];
    return std::nullopt;
}

const TokenPostings* KeywordIndex::find(std::string_view token) const {
    const std::uint64_t hash = token_hash(token);
    const Shard& shard = shards_[shard_of(hash)];
    std::uint32_t id = shard.lookup(token, hash);
    return id == kFree ? nullptr : &shard.postings[id];
}

TokenPostings* KeywordIndex::find_mutable(std::string_view token) {
    return const_cast<TokenPostings*>(static_cast<const KeywordIndex*>(this)->find(token));
}

std::uint32_t KeywordIndex::live_rows(std::string_view token) {
    TokenPostings* list = find_mutable(token);
    return list == nullptr ? 0 : recount(*list);
}

std::size_t KeywordIndex::distinct_tokens() const {
    std::size_t n = 0;
    for (const Shard& shard : shards_) n += shard.postings.size();
    return n;
}

std::uint32_t KeywordIndex::Shard::lookup(std::string_view token, std::uint64_t hash) const {
    if (slots.empty()) return kFree;
    // Slot counts are powers of two (1024, then doubled), so the mask wraps linear probing. A free
    // slot always exists, because at most half are taken, which ends every miss.
    const std::size_t mask = slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const Slot& slot = slots[at];
        if (slot.id == kFree) return kFree;
        if (slot.hash == hash) {
            // Token id's text runs from the previous token's end to its own.
            std::uint32_t begin = slot.id == 0 ? 0 : ends[slot.id - 1];
            if (std::string_view(text).substr(begin, ends[slot.id] - begin) == token) return slot.id;
        }
    }
}

std::uint32_t KeywordIndex::Shard::intern(std::string_view token, std::uint64_t hash, std::uint32_t epoch) {
    std::uint32_t id = lookup(token, hash);
    if (id != kFree) return id;
    // At most half the slots taken, so that probes stay short.
    if ((postings.size() + 1) * 2 > slots.size()) grow();
    id = static_cast<std::uint32_t>(postings.size());
    text.append(token);
    ends.push_back(static_cast<std::uint32_t>(text.size()));
    postings.emplace_back(arena.get());
    // A new list takes the current epoch, so its live count starts current at zero.
    postings.back().live_epoch = epoch;
    const std::size_t mask = slots.size() - 1;
    std::size_t at = hash & mask;
    while (slots[at].id != kFree) at = (at + 1) & mask;
    slots[at] = {hash, id};
    return id;
}

void KeywordIndex::Shard::grow() {
    // Slots keep their hashes, so rehashing needs no token text and ids stay the same.
    std::vector<Slot> old = std::move(slots);
    slots.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    const std::size_t mask = slots.size() - 1;
    for (const Slot& slot : old) {
        if (slot.id == kFree) continue;
        std::size_t at = slot.hash & mask;
        while (slots[at].id != kFree) at = (at + 1) & mask;
        slots[at] = slot;
    }
}

std::uint32_t KeywordIndex::recount(TokenPostings& list) {
    // Unchanged since the last count, so the cached value stands.
    if (list.live_epoch == removals_) return list.live;
    std::uint32_t live = 0;
    for (PostingCursor cursor(list); !cursor.done(); cursor.next()) live += alive(cursor.doc()) ? 1 : 0;
    list.live = live;
    list.live_epoch = removals_;
    // Dead postings are dropped past a quarter. 100 postings with 30 live gives 70 × 4 = 280 >
    // 100, so they are dropped. With 80 live, 20 × 4 = 80, so they are kept.
    if ((list.postings() - live) * kDropDeadShare > list.postings()) drop_dead(list);
    return live;
}

void KeywordIndex::drop_dead(TokenPostings& list) const {
    TokenPostings kept(list.arena());
    for (PostingCursor cursor(list); !cursor.done(); cursor.next())
        if (alive(cursor.doc())) kept.append(cursor.doc(), cursor.count(), lengths_[cursor.doc()]);
    kept.live = list.live;
    kept.live_epoch = list.live_epoch;
    list = std::move(kept);
}

std::size_t KeywordIndex::footprint() const {
    // An estimate from capacities, so reserved but unused room counts.
    std::size_t bytes = rowids_.capacity() * sizeof(std::int64_t) + lengths_.capacity() * sizeof(std::uint32_t) +
                        alive_.capacity() * sizeof(std::uint64_t);
    for (const Shard& shard : shards_) {
        bytes += shard.slots.capacity() * sizeof(Slot) + shard.text.capacity() + shard.ends.capacity() * 4 +
                 shard.postings.capacity() * sizeof(TokenPostings) + shard.arena->footprint();
    }
    return bytes;
}

}  // namespace tavrinel
