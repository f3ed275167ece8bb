/*
 * Turns a result row of the evidence select into views or owned rows, and owned rows into the JSON
 * of a search hit. Columns are read by position, so the select must give id, source id, title,
 * kind, text, page, start, end and artifact in that order.
 */
#include "store/evidence_row.hpp"

#include <cmath>

#include "store/connection.hpp"

namespace tavrinel {

Result<EvidenceView> evidence_view_from_row(const Statement& row) {
    EvidenceView e;
    TVL_TRY(e.id, row.column_text_view(0));
    TVL_TRY(e.source_id, row.column_text_view(1));
    TVL_TRY(e.title, row.column_text_view(2));
    TVL_TRY(e.kind, row.column_text_view(3));
    TVL_TRY(e.text, row.column_text_view(4));
    TVL_TRY(e.page, row.column_optional_int64(5));
    TVL_TRY(e.start, row.column_optional_double(6));
    TVL_TRY(e.end, row.column_optional_double(7));
    TVL_TRY(e.artifact, row.column_optional_text_view(8));
    return e;
}

// Copies every view into owned strings, so the row outlives the statement's current row.
Result<EvidenceRow> evidence_from_row(const Statement& row) {
    TVL_TRY(EvidenceView v, evidence_view_from_row(row));
    EvidenceRow e;
    e.id = v.id;
    e.source_id = v.source_id;
    e.title = v.title;
    e.kind = v.kind;
    e.text = v.text;
    e.page = v.page;
    e.start = v.start;
    e.end = v.end;
    if (v.artifact) e.artifact = std::string(*v.artifact);
    return e;
}

namespace {

// A missing value, NaN or an infinity becomes null, since JSON has no number for the last two.
Json number_or_null(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

}  // namespace

Json serialize_evidence_hit(const EvidenceRow& row) {
    Json out = Json::object();
    out["id"] = row.id;
    out["source_id"] = row.source_id;
    out["title"] = row.title;
    out["kind"] = row.kind;
    out["text"] = row.text;
    // The page is an integer, so only its absence maps to null.
    out["page"] = row.page ? Json(*row.page) : Json(nullptr);
    out["start"] = number_or_null(row.start);
    out["end"] = number_or_null(row.end);
    out["score"] = number_or_null(row.score);
    out["cosine"] = number_or_null(row.cosine);
    return out;
}

}  // namespace tavrinel
