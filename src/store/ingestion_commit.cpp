// Stores one extraction: every item with its keyword-index row, the coverage
// report and the ready status of source and job, all in one transaction.
#include <sys/random.h>

#include <cerrno>

#include "common/uuid.hpp"
#include "store/copy/fts_tokenizer.hpp"
#include "store/copy/keyword_index.hpp"
#include "store/embedding_check.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"
#include "store/transaction.hpp"

namespace tavrinel {

namespace {

// A fresh version-4 evidence id. A failing random source fails the commit
// (rolled back) instead of ending the process.
Result<std::string> fresh_evidence_id() {
    Uuid id;
    std::size_t done = 0;
    while (done < id.bytes.size()) {
        ssize_t got = getrandom(id.bytes.data() + done, id.bytes.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error::last_os().context("Could not make an evidence id");
        }
        done += static_cast<std::size_t>(got);
    }
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id.hyphenated();
}

struct InsertedItem {
    std::string id;
    std::int64_t rowid;
    std::int64_t keyword_rowid;
};

Result<InsertedItem> insert_item(Connection& conn, const std::string& source_id, const Extracted& item) {
    TVL_TRY_VOID(check_embedding(item.vector));
    TVL_TRY(std::string id, fresh_evidence_id());
    std::int64_t rowid = 0;
    {
        TVL_TRY(Statement stmt, conn.prepare("INSERT INTO evidence VALUES(?,?,?,?,?,?,?,?,?,?)"));
        TVL_TRY_VOID(stmt.bind_text(1, std::string_view(id)));
        TVL_TRY_VOID(stmt.bind_text(2, std::string_view(source_id)));
        TVL_TRY_VOID(stmt.bind_text(3, std::string_view(item.kind)));
        TVL_TRY_VOID(stmt.bind_text(4, std::string_view(item.text)));
        TVL_TRY_VOID(stmt.bind_int64(5, item.page));
        TVL_TRY_VOID(stmt.bind_double(6, item.start));
        TVL_TRY_VOID(stmt.bind_double(7, item.end));
        TVL_TRY_VOID(stmt.bind_text(8, item.artifact));
        TVL_TRY_VOID(stmt.bind_blob(9, vector_to_blob(item.vector)));
        TVL_TRY_VOID(stmt.bind_text(10, REVISION_TAG));
        TVL_TRY_VOID(stmt.run());
        rowid = conn.last_insert_rowid();
    }
    TVL_TRY(Statement fts, conn.prepare("INSERT INTO evidence_fts(id,text) VALUES(?,?)"));
    TVL_TRY_VOID(fts.bind_text(1, std::string_view(id)));
    TVL_TRY_VOID(fts.bind_text(2, std::string_view(item.text)));
    TVL_TRY_VOID(fts.run());
    return InsertedItem{std::move(id), rowid, conn.last_insert_rowid()};
}

// Each text cut as FTS5 cuts it, for the search copy's keyword index, with a
// tokenizer of the commit's own (it keeps nothing of its connection).
Result<std::vector<RowTokens>> cut_texts(const std::vector<Extracted>& items) {
    TVL_TRY(Connection conn, Connection::open(":memory:"));
    TVL_TRY(FtsTokenizer tokenizer, FtsTokenizer::unicode61(conn));
    std::vector<RowTokens> rows(items.size());
    RowTokens::Scratch scratch;
    for (std::size_t i = 0; i < items.size(); ++i) TVL_TRY_VOID(rows[i].cut(tokenizer, items[i].text, scratch));
    return rows;
}

}  // namespace

Status Store::commit_ingestion(const std::string& source_id, const std::string& job_id,
                               std::vector<Extracted> items, Json coverage) {
    if (items.empty()) return Error("No searchable evidence was extracted");
    make_log_room();
    // The search copy's keyword index takes the texts cut: cut before the
    // store's lock is taken while a copy is built or held, so searches do not
    // wait on it. (A copy that came in between has them cut under the lock.)
    std::vector<RowTokens> cut;
    if (copy_claimed_) {
        auto texts = cut_texts(items);
        if (texts.ok()) cut = std::move(texts).value();
    }
    TVL_TRY(Session s, session());
    Connection& conn = s.conn();
    TVL_TRY(Transaction tx, Transaction::begin_write(conn));
    {
        TVL_TRY(Statement stmt, conn.prepare("SELECT status FROM sources WHERE id=?"));
        TVL_TRY_VOID(stmt.bind_text(1, std::string_view(source_id)));
        TVL_TRY_VOID(stmt.step_row());
        TVL_TRY(std::string status, stmt.column_text(0));
        if (status == "deleted") return Error("Source was deleted during indexing");
    }
    // The search copy takes this commit's rows after any that other
    // connections committed before it.
    catch_up_copy(conn);
    bool copied = copy_ != nullptr;
    if (copied && cut.size() != items.size()) {
        auto texts = cut_texts(items);
        copied = texts.ok();
        if (copied) cut = std::move(texts).value();
    }
    std::vector<CommittedItem> committed;
    if (copied) committed.reserve(items.size());
    // Each item is checked just before its insert: the first invalid one decides.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Extracted& item = items[i];
        TVL_TRY(InsertedItem inserted, insert_item(conn, source_id, item));
        if (copied)
            committed.push_back(
                {inserted.rowid, inserted.keyword_rowid, &cut[i], std::move(inserted.id), item.kind, item.vector});
    }
    std::string coverage_text = compact(coverage);
    {
        TVL_TRY(Statement stmt, conn.prepare("UPDATE sources SET status='ready',coverage=? WHERE id=?"));
        TVL_TRY_VOID(stmt.bind_text(1, std::string_view(coverage_text)));
        TVL_TRY_VOID(stmt.bind_text(2, std::string_view(source_id)));
        TVL_TRY_VOID(stmt.run());
    }
    {
        TVL_TRY(Statement stmt, conn.prepare("UPDATE jobs SET status='ready',error=NULL WHERE id=?"));
        TVL_TRY_VOID(stmt.bind_text(1, std::string_view(job_id)));
        TVL_TRY_VOID(stmt.run());
    }
    TVL_TRY_VOID(tx.commit());
    mirror([&](SearchCopy& copy) { return copied && copy.evidence_committed(source_id, committed); });
    return {};
}

}  // namespace tavrinel
