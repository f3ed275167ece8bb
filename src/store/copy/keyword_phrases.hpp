// The words of a query as the keyword ranking's phrases. FTS5 makes each
// quoted word a phrase of the tokens it cuts the word into: one token is
// looked up in the in-memory index; a word of several tokens ("what's",
// "x86-64") only matches where they stand side by side, which the index does
// not record, so FTS5 itself lists that phrase's rows with their counts (an
// auxiliary function of the engine's own reports each row's instances). A word
// with no token at all matches nothing and adds nothing.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "store/connection.hpp"
#include "store/copy/fts_tokenizer.hpp"
#include "store/copy/keyword_index.hpp"
#include "store/copy/keyword_ranking.hpp"

namespace tavrinel {

// The phrases of `quoted_words` (fts_query_tokens' FTS5 strings), in order,
// with their IDFs over the whole table. Brings the counts of the tokens used
// up to date in `index`. A row FTS5 lists that the index does not hold fails
// with kKeywordIndexOutOfStep: the index has missed a change of the table.
Result<std::vector<KeywordPhrase>> keyword_phrases(Connection& conn, KeywordIndex& index, FtsTokenizer& tokenizer,
                                                   const std::vector<std::string>& quoted_words);

inline constexpr const char* kKeywordIndexOutOfStep = "The keyword index is out of step with the keyword table";

// The text FTS5 reads inside one of fts_query_tokens' strings.
std::string fts_phrase_text(std::string_view quoted);

}  // namespace tavrinel
