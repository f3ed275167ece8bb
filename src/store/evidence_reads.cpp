// Reads of single evidence items and lists of them; only ready sources are visible.
#include <string>

#include "store/store.hpp"

namespace tavrinel {

namespace {

// Steps the statement to its end and turns each row into an EvidenceRow; the first step or row
// error ends the read with that error and no partial list.
Result<std::vector<EvidenceRow>> read_all(Statement& stmt) {
    std::vector<EvidenceRow> rows;
    while (true) {
        TVL_TRY(bool row, stmt.step());
        if (!row) return rows;
        TVL_TRY(EvidenceRow e, evidence_from_row(stmt));
        rows.push_back(std::move(e));
    }
}

std::string evidence_query(std::string_view tail) {
    std::string sql(EVIDENCE_SELECT);
    sql += tail;
    return sql;
}

}  // namespace

Result<EvidenceRow> Store::get_evidence(const std::string& id) {
    auto read = [&]() -> Result<EvidenceRow> {
        TVL_TRY(Session s, session());
        TVL_TRY(Statement stmt, s.conn().prepare(evidence_query(" WHERE e.id=? AND s.status='ready'")));
        TVL_TRY_VOID(stmt.bind_text(1, std::string_view(id)));
        TVL_TRY_VOID(stmt.step_row());
        return evidence_from_row(stmt);
    };
    auto row = read();
    // Every failure of the read is wrapped in the same context message, whatever its cause.
    if (!row.ok()) return row.error().context("Evidence is unavailable or source was deleted");
    return row;
}

Result<std::vector<EvidenceRow>> Store::nearby_evidence(const std::string& id) {
    TVL_TRY(EvidenceRow anchor, get_evidence(id));
    // The anchor's place is its start time, else its page, else 0. Page 3 with no start gives 3.0,
    // in the same order as the COALESCE below.
    double position = anchor.start ? *anchor.start : anchor.page ? static_cast<double>(*anchor.page) : 0.0;
    // The lock is taken anew: a delete in between leaves no ready rows to find.
    TVL_TRY(Session s, session());
    // Up to seven ready items of the anchor's source, nearest to that place first; the anchor
    // itself sits at distance 0, since its own place was used.
    TVL_TRY(Statement stmt,
            s.conn().prepare(evidence_query(" WHERE e.source_id=? AND s.status='ready' "
                                            "ORDER BY ABS(COALESCE(e.start,e.page,0)-?) LIMIT 7")));
    TVL_TRY_VOID(stmt.bind_text(1, std::string_view(anchor.source_id)));
    TVL_TRY_VOID(stmt.bind_double(2, position));
    return read_all(stmt);
}

Result<std::vector<EvidenceRow>> Store::source_evidence(const std::string& source_id) {
    TVL_TRY(Session s, session());
    // At most 400 items, ordered by start, else page, else 0, with kind breaking ties.
    TVL_TRY(Statement stmt,
            s.conn().prepare(evidence_query(" WHERE e.source_id=? AND s.status='ready' "
                                            "ORDER BY COALESCE(e.start,e.page,0),e.kind LIMIT 400")));
    TVL_TRY_VOID(stmt.bind_text(1, std::string_view(source_id)));
    return read_all(stmt);
}

}  // namespace tavrinel
