// Sources and their ingestion jobs: recording an import, the status machine,
// start-up recovery, the duplicate check, the lists and the delete.
#include "common/json_parse.hpp"
#include "store/store.hpp"
#include "store/transaction.hpp"

namespace tavrinel {

namespace {

// Runs one statement bound to the given texts, in order.
template <class... Texts>
Status run_with_texts(Connection& conn, std::string_view sql, const Texts&... texts) {
    TVL_TRY(Statement stmt, conn.prepare(sql));
    int index = 1;
    Status bound;
    ((bound = bound.ok() ? stmt.bind_text(index++, std::string_view(texts)) : bound), ...);
    TVL_TRY_VOID(bound);
    return stmt.run();
}

}  // namespace

// Both inserts share one write transaction, so a source row never stands without its job; the
// in-memory copy learns of the source only after the commit has succeeded, because any earlier
// failure returns first.
Status Store::enqueue_source(const std::string& id, const std::string& title, const std::string& hash,
                             const std::string& path, const std::string& kind,
                             const std::string& job_id) {
    TVL_TRY(Session s, session());
    TVL_TRY(Transaction tx, Transaction::begin_write(s.conn()));
    TVL_TRY_VOID(run_with_texts(s.conn(),
                                "INSERT INTO sources(id,title,hash,path,kind,status) VALUES(?,?,?,?,?,'queued')",
                                id, title, hash, path, kind));
    // Read right after the sources insert: once the jobs insert runs, the last inserted rowid
    // would be the job's.
    const std::int64_t rowid = s.conn().last_insert_rowid();
    TVL_TRY_VOID(run_with_texts(s.conn(), "INSERT INTO jobs(id,source_id,status) VALUES(?,?,'queued')",
                                job_id, id));
    TVL_TRY_VOID(tx.commit());
    mirror([&](SearchCopy& copy) {
        copy.source_enqueued(rowid, id);
        return true;
    });
    return {};
}

// No transaction here: the source and the job are updated by separate statements, with the copy
// changed in between. A deleted source stays deleted and a cancelled job stays cancelled, so a job
// running when delete_source ran cannot bring its source back.
Status Store::mark_processing(const std::string& source_id, const std::string& job_id) {
    TVL_TRY(Session s, session());
    TVL_TRY_VOID(run_with_texts(s.conn(), "UPDATE sources SET status='processing' WHERE id=? AND status!='deleted'",
                                source_id));
    mirror([&](SearchCopy& copy) {
        copy.set_state_unless_deleted(source_id, SourceState::Processing);
        return true;
    });
    return run_with_texts(s.conn(), "UPDATE jobs SET status='processing' WHERE id=? AND status!='cancelled'",
                          job_id);
}

Status Store::fail_job(const std::string& source_id, const std::string& job_id, const std::string& error) {
    TVL_TRY(Session s, session());
    TVL_TRY_VOID(run_with_texts(s.conn(), "UPDATE sources SET status='failed' WHERE id=? AND status!='deleted'",
                                source_id));
    mirror([&](SearchCopy& copy) {
        copy.set_state_unless_deleted(source_id, SourceState::Failed);
        return true;
    });
    // The error text binds to the first placeholder and the job id to the second, matching the
    // order of the texts passed.
    return run_with_texts(s.conn(), "UPDATE jobs SET status='failed',error=? WHERE id=? AND status!='cancelled'",
                          error, job_id);
}

// Jobs are failed first with a fixed message; then the interrupted source ids are collected and
// the same statuses are failed, so the list returned is the set of rows that last update changed.
Result<std::vector<std::string>> Store::fail_interrupted_jobs() {
    TVL_TRY(Session s, session());
    TVL_TRY_VOID(s.conn().execute(
        "UPDATE jobs SET status='failed',error='Service restarted during ingestion. Re-import this source.' "
        "WHERE status IN ('queued','processing')"));
    // Read under the same lock as the update below, so the list is exactly what it fails.
    std::vector<std::string> failed;
    {
        // The block ends the statement's life before the following update runs on the same
        // connection.
        TVL_TRY(Statement interrupted,
                s.conn().prepare("SELECT id FROM sources WHERE status IN ('queued','processing')"));
        while (true) {
            TVL_TRY(bool row, interrupted.step());
            if (!row) break;
            TVL_TRY(std::string id, interrupted.column_text(0));
            failed.push_back(std::move(id));
        }
    }
    TVL_TRY_VOID(s.conn().execute("UPDATE sources SET status='failed' WHERE status IN ('queued','processing')"));
    // The copy applies the same status change to its own queued and processing sources.
    mirror([](SearchCopy& copy) {
        copy.fail_interrupted();
        return true;
    });
    return failed;
}

// Only live statuses count, so a failed or deleted source with the same content does not block a
// new import of it. With several matches, LIMIT 1 returns any one of them.
Result<std::optional<std::string>> Store::find_source_by_hash(const std::string& hash) {
    TVL_TRY(Session s, session());
    TVL_TRY(Statement stmt, s.conn().prepare(
                                "SELECT id FROM sources WHERE hash=? AND status IN ('ready','queued','processing') LIMIT 1"));
    TVL_TRY_VOID(stmt.bind_text(1, std::string_view(hash)));
    TVL_TRY(bool row, stmt.step());
    // No match is an empty optional, not an error.
    if (!row) return std::optional<std::string>();
    TVL_TRY(std::string id, stmt.column_text(0));
    return std::optional<std::string>(std::move(id));
}

Result<std::int64_t> Store::pending_job_count() {
    TVL_TRY(Session s, session());
    // count(*) always yields exactly one row, so step_row succeeds even on an empty jobs table.
    TVL_TRY(Statement stmt, s.conn().prepare("SELECT count(*) FROM jobs WHERE status IN ('queued','processing')"));
    TVL_TRY_VOID(stmt.step_row());
    return stmt.column_int64(0);
}

Result<SourceMedia> Store::source_media(const std::string& id) {
    TVL_TRY(Session s, session());
    // A missing source, or one in any status but 'ready', yields no row, and step_row's error is
    // returned.
    TVL_TRY(Statement stmt, s.conn().prepare("SELECT path,kind,title FROM sources WHERE id=? AND status='ready'"));
    TVL_TRY_VOID(stmt.bind_text(1, std::string_view(id)));
    TVL_TRY_VOID(stmt.step_row());
    SourceMedia media;
    TVL_TRY(media.path, stmt.column_text(0));
    TVL_TRY(media.kind, stmt.column_text(1));
    TVL_TRY(media.title, stmt.column_text(2));
    return media;
}

Result<Json> Store::source_list() {
    TVL_TRY(Session s, session());
    // The copy may disappear while catching up, hence the second check; a listing then falls
    // through to SQL counting once the read transaction's scope has ended.
    if (copy_) {
        // One read transaction: the copy catches up, then the rows are listed.
        TVL_TRY(Transaction tx, Transaction::begin_read(s.conn()));
        catch_up_copy(s.conn());
        if (copy_) {
            // The counts are taken inside the read transaction, after catching up, so they match
            // the rows listed from the same snapshot.
            const auto counts = copy_->items_per_source();
            TVL_TRY(Json list, list_sources(s.conn(), &counts));
            (void)tx.commit();  // it only read
            return list;
        }
    }
    return list_sources(s.conn(), nullptr);
}

Result<Json> Store::source_list_reference() {
    TVL_TRY(Session s, session());
    return list_sources(s.conn(), nullptr);
}

Result<Json> Store::list_sources(Connection& conn, const std::unordered_map<std::string_view, std::size_t>* counts) {
    // With counts given, the per-row count subquery is left out, so column 6 exists only in the
    // other form of the statement.
    TVL_TRY(Statement stmt,
            conn.prepare(counts != nullptr ? "SELECT s.id,s.title,s.kind,s.status,s.coverage,s.created "
                                             "FROM sources s WHERE s.status!='deleted' ORDER BY s.created DESC"
                                           : "SELECT s.id,s.title,s.kind,s.status,s.coverage,s.created,"
                                             "(SELECT count(*) FROM evidence e WHERE e.source_id=s.id) "
                                             "FROM sources s WHERE s.status!='deleted' ORDER BY s.created DESC"));
    Json list = Json::array();
    while (true) {
        TVL_TRY(bool row, stmt.step());
        if (!row) break;
        Json entry = Json::object();
        TVL_TRY(std::string id, stmt.column_text(0));
        TVL_TRY(std::string title, stmt.column_text(1));
        TVL_TRY(std::string kind, stmt.column_text(2));
        TVL_TRY(std::string status, stmt.column_text(3));
        TVL_TRY(std::string coverage, stmt.column_text(4));
        TVL_TRY(std::string created, stmt.column_text(5));
        std::int64_t segments = 0;
        if (counts != nullptr) {
            auto found = counts->find(id);
            // A source absent from the counts has no items in the copy and stays at 0 segments.
            if (found != counts->end()) segments = static_cast<std::int64_t>(found->second);
        } else {
            TVL_TRY(segments, stmt.column_int64(6));
        }
        Result<Json> parsed = parse_json(coverage);
        entry["id"] = std::move(id);
        entry["title"] = std::move(title);
        entry["kind"] = std::move(kind);
        entry["status"] = std::move(status);
        // Coverage text that does not parse as JSON is shown as {} rather than failing the whole
        // listing.
        entry["coverage"] = parsed.ok() ? std::move(parsed).value() : Json::object();
        entry["created"] = std::move(created);
        entry["segments"] = segments;
        list.push_back(std::move(entry));
    }
    return list;
}

Result<Json> Store::recent_jobs() {
    TVL_TRY(Session s, session());
    // The inner join means a job whose source row is missing is not listed.
    TVL_TRY(Statement stmt, s.conn().prepare("SELECT j.id,j.source_id,j.status,j.error,s.title FROM jobs j "
                                             "JOIN sources s ON s.id=j.source_id ORDER BY j.created DESC LIMIT 30"));
    Json list = Json::array();
    while (true) {
        TVL_TRY(bool row, stmt.step());
        if (!row) break;
        TVL_TRY(std::string id, stmt.column_text(0));
        TVL_TRY(std::string source_id, stmt.column_text(1));
        TVL_TRY(std::string status, stmt.column_text(2));
        TVL_TRY(std::optional<std::string> error, stmt.column_optional_text(3));
        TVL_TRY(std::string title, stmt.column_text(4));
        Json entry = Json::object();
        entry["id"] = std::move(id);
        entry["source_id"] = std::move(source_id);
        entry["status"] = std::move(status);
        // A NULL error column becomes JSON null rather than an empty string.
        entry["error"] = error ? Json(std::move(*error)) : Json(nullptr);
        entry["title"] = std::move(title);
        list.push_back(std::move(entry));
    }
    return list;
}

namespace {

// The stored file of a live source, or nothing on any failure.
std::optional<std::string> live_source_path(Connection& conn, const std::string& id) {
    // Every failure, including no matching row, collapses to nothing, so delete_source goes on
    // without a stored path instead of failing.
    auto stmt = conn.prepare("SELECT path FROM sources WHERE id=? AND status!='deleted'");
    if (!stmt.ok() || !stmt->bind_text(1, std::string_view(id)).ok() || !stmt->step_row().ok())
        return std::nullopt;
    auto path = stmt->column_text(0);
    if (!path.ok()) return std::nullopt;
    return std::move(path).value();
}

}  // namespace

Status Store::delete_keyword_rows(Connection& conn, const std::string& source_id) {
    // Every keyword row whose id is one of the source's items: none without items.
    std::int64_t items = 0;
    {
        TVL_TRY(Statement stmt, conn.prepare("SELECT count(*) FROM evidence WHERE source_id=?"));
        TVL_TRY_VOID(stmt.bind_text(1, std::string_view(source_id)));
        TVL_TRY_VOID(stmt.step_row());
        TVL_TRY(items, stmt.column_int64(0));
    }
    // A source without items stops here, skipping any read of the keyword index.
    if (items == 0) return {};
    // FTS5 does not index `id`: finding those rows means reading every row of
    // the keyword index (a second at a million items). The copy, brought up to
    // date with other connections' rows first, knows the stretch of the index
    // that holds the source's rows; only that stretch is read, under the same
    // condition, so no other row can go. That holds only while the copy has
    // placed every keyword row it read (another program may write rows it
    // cannot place, such as ones with a blob id). The engine writes one
    // keyword row per item: when fewer went, rows lie elsewhere (written by
    // another program), and the whole index is read for them after all.
    catch_up_copy(conn);
    // If any of the three conditions fails, the full index read at the end runs instead.
    if (copy_ != nullptr && copy_->keywords_usable() && copy_->keywords().all_rows_placed()) {
        const CopiedSource* source = copy_->source(source_id);
        // No span, whether the copy does not know the source or holds no keyword rows for it, also
        // falls through to the full read.
        if (std::optional<KeywordSpan> span = source != nullptr ? copy_->keywords().span(source) : std::nullopt) {
            TVL_TRY(Statement stmt, conn.prepare("DELETE FROM evidence_fts WHERE rowid BETWEEN ? AND ? AND "
                                                 "id IN (SELECT id FROM evidence WHERE source_id=?)"));
            TVL_TRY_VOID(stmt.bind_int64(1, span->first));
            TVL_TRY_VOID(stmt.bind_int64(2, span->last));
            TVL_TRY_VOID(stmt.bind_text(3, std::string_view(source_id)));
            TVL_TRY_VOID(stmt.run());
            // The count of deleted rows equal to the count of items means every row was inside the
            // span. For example, 100 items with 100 rows deleted return here; with 98 deleted, the
            // full delete below finds the remaining two, and the ones already gone cannot match
            // again.
            if (conn.changes() == items) return {};
        }
    }
    return run_with_texts(conn, "DELETE FROM evidence_fts WHERE id IN (SELECT id FROM evidence WHERE source_id=?)",
                          source_id);
}

Result<std::vector<std::string>> Store::delete_source(const std::string& id) {
    // Called before session() takes the lock, as a delete can change many pages.
    make_log_room();
    TVL_TRY(Session s, session());
    TVL_TRY(Transaction tx, Transaction::begin_write(s.conn()));
    std::vector<std::string> paths;
    // The path is read before the status becomes 'deleted', because live_source_path skips deleted
    // sources; deleting an already deleted source returns no stored path.
    if (auto path = live_source_path(s.conn(), id)) paths.push_back(std::move(*path));
    {
        // Artifact paths are collected before the evidence rows that name them are deleted below.
        TVL_TRY(Statement stmt, s.conn().prepare(
                                    "SELECT DISTINCT artifact FROM evidence WHERE source_id=? AND artifact IS NOT NULL"));
        TVL_TRY_VOID(stmt.bind_text(1, std::string_view(id)));
        while (true) {
            TVL_TRY(bool row, stmt.step());
            if (!row) break;
            TVL_TRY(std::string artifact, stmt.column_text(0));
            paths.push_back(std::move(artifact));
        }
    }
    // The keyword rows are found through the evidence rows, so they go first.
    TVL_TRY_VOID(delete_keyword_rows(s.conn(), id));
    TVL_TRY_VOID(run_with_texts(s.conn(), "DELETE FROM evidence WHERE source_id=?", id));
    // Coverage is reset along with the status, so the deleted row no longer carries the last
    // report.
    TVL_TRY_VOID(run_with_texts(s.conn(), "UPDATE sources SET status='deleted',coverage='{}' WHERE id=?", id));
    // Cancelled jobs are then left alone by later mark_processing and fail_job calls, whose
    // updates skip 'cancelled'.
    TVL_TRY_VOID(run_with_texts(s.conn(), "UPDATE jobs SET status='cancelled',error=NULL WHERE source_id=?", id));
    TVL_TRY_VOID(tx.commit());
    // The copy changes only after the commit. Returning keywords_follow's result means that when
    // its keyword index cannot follow the delete, mirror gives the copy up; the session is still
    // held, so s.conn() runs under the lock.
    mirror([&](SearchCopy& copy) {
        copy.source_deleted(id);
        return copy.keywords_follow(s.conn());
    });
    return paths;
}

}  // namespace tavrinel
