/*
 * Tests the store's evidence reads against rows written through the `StoreTest` fixture.
 * `get_evidence` fetches one row and `nearby_evidence` lists an anchor's neighbours.
 * `source_evidence` lists a source's rows and `serialize_evidence_hit` turns a row into JSON. The
 * last test corrupts columns with `raw_exec` to check that badly typed values fail a read instead
 * of being converted.
 */
#include <limits>

#include "store/evidence_row.hpp"
#include "store_fixture.hpp"

namespace tavrinel {
namespace {

using EvidenceReads = StoreTest;

// Builds an extracted item with an explicit start and page, either of which may be absent; kind
// defaults to "text".
Extracted positioned(std::string text, std::optional<double> start, std::optional<std::int64_t> page,
                     std::string kind = "text") {
    Extracted e = text_item(std::move(text));
    e.kind = std::move(kind);
    e.start = start;
    e.page = page;
    return e;
}

std::vector<std::string> texts(const std::vector<EvidenceRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.text);
    return out;
}

// A random id, the id of a deleted source's row and an id holding a quote all fail the same way:
// one fixed message with "Query returned no rows" as its first cause.
TEST_F(EvidenceReads, GetEvidenceFailsWithOneMessageKeepingTheCause) {
    Ids live = ready_source({text_item("visible")});
    Ids gone = ready_source({text_item("vanishing")});
    std::string live_id = store->source_evidence(live.source)->at(0).id;
    std::string gone_id = store->source_evidence(gone.source)->at(0).id;
    ASSERT_TRUE(store->delete_source(gone.source).ok());

    auto found = store->get_evidence(live_id);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->text, "visible");
    // A direct read runs no search, so score is 0 and cosine is empty.
    EXPECT_EQ(found->score, 0.0);
    EXPECT_FALSE(found->cosine.has_value());

    for (const std::string& id : {new_id(), gone_id, std::string("not an id'; --")}) {
        auto missing = store->get_evidence(id);
        ASSERT_FALSE(missing.ok()) << id;
        EXPECT_EQ(missing.error().message(), "Evidence is unavailable or source was deleted");
        ASSERT_FALSE(missing.error().causes().empty());
        EXPECT_EQ(missing.error().causes()[0], "Query returned no rows");
    }
    // The neighbour read fails the same way for its anchor.
    EXPECT_EQ(store->nearby_evidence(gone_id).error().message(), "Evidence is unavailable or source was deleted");
}

// Anchor 12.5 ranks the rest by distance: 12.0 at 0.5, 13.5 at 1.0, 10.0 at 2.5, 5.0 and 20.0 both
// at 7.5, then 0.0 at 12.5. Only seven rows come back, so 30.0 and 100.0 are left out.
TEST_F(EvidenceReads, NeighboursComeByDistanceFromTheAnchorsPosition) {
    std::vector<Extracted> items;
    for (double s : {0.0, 5.0, 10.0, 12.0, 12.5, 13.5, 20.0, 30.0, 100.0})
        items.push_back(positioned("t" + std::to_string(static_cast<int>(s * 10)), s, std::nullopt));
    Ids ids = ready_source(std::move(items));
    std::string anchor;
    std::vector<EvidenceRow> all = *store->source_evidence(ids.source);
    for (const auto& r : all)
        if (r.start == 12.5) anchor = r.id;
    auto near = store->nearby_evidence(anchor);
    ASSERT_TRUE(near.ok());
    // The anchor comes first, and of the tie at 7.5, t50 is expected before t200.
    EXPECT_EQ(texts(*near), (std::vector<std::string>{"t125", "t120", "t135", "t100", "t50", "t200", "t0"}));

    // Anchor positions: start first, then page, then 0.
    Ids pages = ready_source({positioned("p1", std::nullopt, 1), positioned("p3", std::nullopt, 3),
                              positioned("p4", std::nullopt, 4), positioned("none", std::nullopt, std::nullopt),
                              positioned("p9", std::nullopt, 9)});
    std::string p3, none;
    std::vector<EvidenceRow> page_rows = *store->source_evidence(pages.source);
    for (const auto& r : page_rows) {
        if (r.text == "p3") p3 = r.id;
        if (r.text == "none") none = r.id;
    }
    // With no start, p3 is placed at page 3. Then p4 is 1 away, p1 2, "none" (position 0) 3 and p9
    // 6, which puts p9 at index 4.
    auto by_page = *store->nearby_evidence(p3);
    EXPECT_EQ(by_page.at(0).text, "p3");
    EXPECT_EQ(by_page.at(1).text, "p4");
    EXPECT_EQ(by_page.at(4).text, "p9");
    // An item with neither start nor page sits at 0, so p1, one away, is its nearest neighbour.
    auto at_zero = *store->nearby_evidence(none);
    EXPECT_EQ(at_zero.at(0).text, "none");
    EXPECT_EQ(at_zero.at(1).text, "p1");
}

TEST_F(EvidenceReads, SourceEvidenceOrdersByPositionThenKindAndStopsAt400) {
    Ids small = ready_source({positioned("b", 2.0, std::nullopt, "transcript"), positioned("c", 2.0, std::nullopt, "frame"),
                              positioned("a", std::nullopt, 1), positioned("z", std::nullopt, std::nullopt)});
    // "z" has no position and sorts first, as 0; "a" is page 1. "b" and "c" share start 2.0 and
    // are ordered by kind, "frame" before "transcript".
    EXPECT_EQ(texts(*store->source_evidence(small.source)), (std::vector<std::string>{"z", "a", "c", "b"}));

    std::vector<Extracted> many;
    for (int i = 0; i < 405; ++i) many.push_back(positioned("n" + std::to_string(i), i, std::nullopt));
    Ids big = ready_source(std::move(many));
    auto rows = *store->source_evidence(big.source);
    // Of 405 items only the first 400 by position are kept, so the last is n399.
    ASSERT_EQ(rows.size(), 400u);
    EXPECT_EQ(rows.back().text, "n399");
    // An unknown source gives an empty list, not an error.
    EXPECT_TRUE(store->source_evidence("unknown")->empty());
}

TEST_F(EvidenceReads, EvidenceJsonHasTenKeysAndNoArtifact) {
    EvidenceRow row;
    row.id = "e";
    row.source_id = "s";
    row.title = "talk.mp3";
    row.kind = "audio";
    row.text = "hello";
    row.start = 1.5;
    row.end = std::numeric_limits<double>::infinity();
    row.artifact = "/secret/path/clip.wav";
    row.score = 0.25;
    row.cosine = std::numeric_limits<double>::quiet_NaN();
    // Non-finite numbers (infinite end, NaN cosine) and the unset page serialize as null. The
    // artifact path is left out entirely.
    Json json = serialize_evidence_hit(row);
    EXPECT_EQ(json, (Json{{"id", "e"}, {"source_id", "s"}, {"title", "talk.mp3"}, {"kind", "audio"},
                          {"text", "hello"}, {"page", nullptr}, {"start", 1.5}, {"end", nullptr},
                          {"score", 0.25}, {"cosine", nullptr}}));
    EXPECT_EQ(compact(json).find("secret"), std::string::npos);

    row.page = 7;
    EXPECT_EQ(serialize_evidence_hit(row)["page"], 7);
    // A page must stay a JSON integer, not become a float.
    EXPECT_TRUE(serialize_evidence_hit(row)["page"].is_number_integer());
}

// Each case first resets the row to a readable state, then writes one value of an exact type. Only
// values of the type a column expects may be read back.
TEST_F(EvidenceReads, ColumnsAreReadStrictly) {
    Ids ids = ready_source({text_item("probe")});
    std::string id = store->source_evidence(ids.source)->at(0).id;
    struct Case {
        std::string update;
        bool readable;
    };
    const Case cases[] = {
        {"page=3,start=4,end=5.5", true},        // an INTEGER in start reads as its real value
        // (column affinity turns '3' into 3 and 42 into '42', so use values it keeps)
        {"page='three'", false},                  // text where an integer is wanted
        {"page=3.5", false},                      // a real where an integer is wanted
        {"start='soon'", false},
        {"artifact=x'41'", false},
        {"text=x'00'", false},                    // a blob where text is wanted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.update);
        raw_exec("UPDATE evidence SET page=NULL,start=NULL,end=NULL,artifact=NULL,text='probe' WHERE id='" + id + "';"
                 "UPDATE evidence SET " + c.update + " WHERE id='" + id + "'");
        auto row = store->get_evidence(id);
        EXPECT_EQ(row.ok(), c.readable);
        if (c.readable) {
            EXPECT_EQ(row->page, 3);
            EXPECT_EQ(row->start, 4.0);
            EXPECT_EQ(row->end, 5.5);
        }
        // One unreadable row fails the whole source listing as well, not only the single read.
        EXPECT_EQ(store->source_evidence(ids.source).ok(), c.readable);
    }
}

}  // namespace
}  // namespace tavrinel
