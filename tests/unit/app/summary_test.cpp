/*
 * Runs build_summary over a real application state from the service fixture and checks the summary
 * it returns. The counts follow the store's source list: sources counts every listed source
 * whatever its status, ready counts those ready, and evidence adds up the items of the ready
 * sources. Besides the counts and the detail, the summary carries four fixed members (model,
 * dimensions, data location and a one-line runtime text), eight members in all.
 */
#include "app/summary.hpp"

#include "service_fixture.hpp"

namespace tavrinel::test {
namespace {

class SummaryTest : public ServiceTest {
protected:
    // Enqueues a source and commits `items` extracted items for it, each with a 768-long vector
    // whose first component is one, so the source ends up ready.
    void ready_source(const std::string& id, int items) {
        std::vector<float> unit(768, 0.0f);
        unit[0] = 1.0f;
        ASSERT_TRUE(state_->store->enqueue_source(id, id + ".txt", "hash-" + id, "/p", "document", "job-" + id).ok());
        std::vector<Extracted> extracted;
        for (int i = 0; i < items; ++i) extracted.push_back({"text", "item " + std::to_string(i), i, {}, {}, {}, unit});
        ASSERT_TRUE(state_->store->commit_ingestion(id, "job-" + id, std::move(extracted), Json::object()).ok());
    }
    void expect_fixed_members(const Json& summary) {
        EXPECT_EQ(summary["model"], "google/embeddinggemma-2");
        EXPECT_EQ(summary["dimensions"], 768);
        EXPECT_EQ(summary["data_location"], "On this computer; selected evidence is shared when requested");
        EXPECT_TRUE(summary["runtime"].is_string());
        // The runtime must be one line, with no newline anywhere in it.
        EXPECT_EQ(summary["runtime"].get<std::string>().find('\n'), std::string::npos);
    }
};

TEST_F(SummaryTest, AnEmptyCollection) {
    make_state();
    auto summary = build_summary(*state_);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ((*summary)["sources"], 0);
    EXPECT_EQ((*summary)["ready"], 0);
    EXPECT_EQ((*summary)["evidence"], 0);
    EXPECT_EQ((*summary)["sources_detail"], Json::array());
    expect_fixed_members(*summary);
    // Four counted members plus the four fixed ones.
    EXPECT_EQ(summary->size(), 8u);
}

TEST_F(SummaryTest, CountsFollowTheSourceList) {
    make_state();
    ready_source("a", 12);
    ready_source("b", 30);
    ready_source("gone", 5);
    // A deleted source drops out of the list, and its five items no longer count.
    ASSERT_TRUE(state_->store->delete_source("gone").ok());
    ASSERT_TRUE(state_->store->enqueue_source("q", "q.txt", "hq", "/p", "document", "jq").ok());
    ASSERT_TRUE(state_->store->enqueue_source("p", "p.txt", "hp", "/p", "document", "jp").ok());
    ASSERT_TRUE(state_->store->mark_processing("p", "jp").ok());
    ASSERT_TRUE(state_->store->enqueue_source("f", "f.txt", "hf", "/p", "document", "jf").ok());
    ASSERT_TRUE(state_->store->fail_job("f", "jf", "broken").ok());

    auto summary = build_summary(*state_);
    ASSERT_TRUE(summary.ok());
    // a, b, q, p and f are counted; gone is not.
    EXPECT_EQ((*summary)["sources"], 5);
    EXPECT_EQ((*summary)["ready"], 2);
    // 12 + 30 from a and b; the queued, processing and failed sources add nothing.
    EXPECT_EQ((*summary)["evidence"], 42);
    EXPECT_EQ((*summary)["sources_detail"], *state_->store->source_list());
    expect_fixed_members(*summary);
}

}  // namespace
}  // namespace tavrinel::test
