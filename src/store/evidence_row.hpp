// One evidence item joined with its source's title, the column reader every
// evidence read builds it with, and the Evidence JSON it leaves the engine as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tavrinel {

class Statement;

struct EvidenceRow {
    std::string id;
    std::string source_id;
    std::string title;
    std::string kind;
    std::string text;
    std::optional<std::int64_t> page;
    std::optional<double> start;
    std::optional<double> end;
    // Path of the item's extracted media file; never written to JSON.
    std::optional<std::string> artifact;
    // 0 for plain reads; the fused reciprocal-rank score for a search hit.
    double score = 0.0;
    // The query similarity of a search hit that ranked in the vector list.
    std::optional<double> cosine;
};

// A search hit is an evidence row with its ranking fields filled in.
using SearchHit = EvidenceRow;

// The start of every evidence read; each read appends a tail beginning with a blank.
inline constexpr std::string_view EVIDENCE_SELECT =
    "SELECT e.id,e.source_id,s.title,e.kind,e.text,e.page,e.start,e.end,e.artifact "
    "FROM evidence e JOIN sources s ON s.id=e.source_id";

// The nine columns of an evidence read, viewed in place (valid until the next step).
struct EvidenceView {
    std::string_view id, source_id, title, kind, text;
    std::optional<std::int64_t> page;
    std::optional<double> start, end;
    std::optional<std::string_view> artifact;
};
// The strict reader behind evidence_from_row, without copies.
Result<EvidenceView> evidence_view_from_row(const Statement& row);

// Reads columns 0 to 8 of the current row: 0-4 required text, 5 optional integer,
// 6-7 optional real (an integer is widened), 8 optional text. Any other storage
// type fails the read. `score` is 0 and `cosine` absent.
Result<EvidenceRow> evidence_from_row(const Statement& row);

// The Evidence JSON object: id, source_id, title, kind, text, page, start, end,
// score and cosine; absent or non-finite values are null; no artifact.
Json serialize_evidence_hit(const EvidenceRow& row);

}  // namespace tavrinel
