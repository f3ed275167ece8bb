// An SQL function that tells, inside the keyword statement, whether a keyword
// row is one of the copy's candidates for a search filtered by kind: its item
// is of the kind, its source is ready and, with a source filter, that source.
// Tested before ORDER BY, it keeps the other rows out of the sorter and out of
// bm25, so that a search filtered by kind costs less than the same search
// unfiltered instead of sorting every match to find the few of its kind.
#pragma once

#include <cstdint>

#include "common/error.hpp"
#include "store/connection.hpp"
#include "store/copy/search_copy.hpp"

namespace tavrinel {

class KeywordRowFilter {
public:
    // The function's name in the statement: it takes the keyword row's rowid.
    static constexpr const char* kFunction = "tvl_candidate_row";

    KeywordRowFilter(const SearchCopy& copy, const CopiedSource* source, std::uint32_t kind)
        : copy_(copy), source_(source), kind_(kind) {}
    KeywordRowFilter(const KeywordRowFilter&) = delete;
    KeywordRowFilter& operator=(const KeywordRowFilter&) = delete;
    // Takes the function off the connection again: destroy it only once no
    // statement that uses it is left.
    ~KeywordRowFilter();

    // Defines the function on `conn` for as long as this filter lives.
    Status install(Connection& conn);

    bool accepts(std::int64_t rowid) const;

private:
    const SearchCopy& copy_;
    const CopiedSource* source_;
    std::uint32_t kind_;
    Connection* conn_ = nullptr;
};

}  // namespace tavrinel
