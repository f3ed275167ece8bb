// Reads rows of the keyword table into the in-memory keyword index: the rows
// after a rowid, in rowid order, in batches whose texts are cut on several
// threads (each with a tokenizer of its own) and whose tokens are then added
// shard by shard, also in parallel. A text that is not TEXT is cut as SQLite
// turns it into text, which is what FTS5 indexed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "store/connection.hpp"
#include "store/copy/fts_tokenizer.hpp"
#include "store/copy/keyword_index.hpp"

namespace tavrinel {

// Runs fn(0) .. fn(n - 1) on n threads of their own and waits for them.
void run_on_threads(std::size_t n, const std::function<void(std::size_t)>& fn);

struct KeywordTableRead {
    // Called in rowid order for every row added: its number, its rowid and
    // its id (nothing when the id is not text).
    std::function<void(DocNo, std::int64_t, std::optional<std::string_view>)> on_row;
    const std::atomic<bool>* stop = nullptr;
    std::size_t threads = 4;
};

// Adds the rows after `after`. Fails with kKeywordIndexOutOfStep when a row's
// rowid does not lie above every live row the index holds.
Status read_keyword_table(Connection& conn, std::int64_t after, KeywordIndex& index, const FtsTokenizer& tokenizer,
                          const KeywordTableRead& how);

}  // namespace tavrinel
