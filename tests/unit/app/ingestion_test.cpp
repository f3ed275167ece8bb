/*
 * Checks how the worker's extracted segments are read, how artifact paths are vetted, and how an
 * upload runs through to a committed or failed source. collect_extracted turns a JSON segments
 * value into Extracted records. It accepts either an object per item or a seven-element array
 * ordered kind, text, page, start, end, artifact, vector, and its error texts are compared word
 * for word. check_artifacts takes the items and the source folder. IngestionTest uploads a JSON
 * script that the fixture worker acts on, waits for the job to end, then inspects the job, source,
 * store rows, folder and log.
 */
#include "app/ingestion.hpp"

#include "app/import.hpp"
#include "store/connection.hpp"
#include "service_fixture.hpp"

namespace tavrinel::test {
namespace {

// Builds the 768-element vector [1, 0, …, 0], which has length one and so passes the embedding
// check, unlike the [0.5] used in the "vector not normalized" case.
Json unit_vector() {
    Json v = Json::array();
    v.push_back(1.0);
    for (int i = 1; i < 768; ++i) v.push_back(0.0);
    return v;
}

// Returns a valid object-form segment; each key in extra replaces or adds one member, so
// item({{"kind", 5}}) spoils only kind and leaves every other field readable.
Json item(Json extra = Json::object()) {
    Json it = {{"kind", "text"}, {"text", "a"}, {"vector", unit_vector()}};
    for (auto& [k, v] : extra.items()) it[k] = v;
    return it;
}

// Errors come out in reading order. A present but mistyped member is reported before a missing
// one, as "wrong text before missing kind" shows, and when all three are missing, kind is named
// first.
TEST(CollectExtracted, ReadingErrorsNameWhatWasFound) {
    const Json v = unit_vector();
    struct Case {
        const char* label;
        Json segments;
        std::string message;
    };
    // The page cases show that page must be a whole number within i64: 3.0 is refused for being
    // floating point despite its integral value, and 2^63 lies one past the i64 maximum.
    const std::vector<Case> cases = {
        {"no segments", nullptr, "invalid type: null, expected a sequence"},
        {"segments an object", Json::object(), "invalid type: map, expected a sequence"},
        {"segments a string", "x", "invalid type: string \"x\", expected a sequence"},
        {"item a number", Json::array({5}), "invalid type: integer `5`, expected struct Extracted"},
        {"item a boolean", Json::array({false}), "invalid type: boolean `false`, expected struct Extracted"},
        {"no kind", Json::array({{{"text", "a"}, {"vector", v}}}), "missing field `kind`"},
        {"no text", Json::array({{{"kind", "text"}, {"vector", v}}}), "missing field `text`"},
        {"no vector", Json::array({{{"kind", "text"}, {"text", "a"}}}), "missing field `vector`"},
        {"kind first among missing", Json::array({Json::object()}), "missing field `kind`"},
        {"wrong text before missing kind", Json::array({{{"text", 5}}}), "invalid type: integer `5`, expected a string"},
        {"kind a number", Json::array({item({{"kind", 5}})}), "invalid type: integer `5`, expected a string"},
        {"artifact a boolean", Json::array({item({{"artifact", true}})}), "invalid type: boolean `true`, expected a string"},
        {"page with a fraction", Json::array({item({{"page", 3.0}})}), "invalid type: floating point `3.0`, expected i64"},
        {"page too large", Json::array({item({{"page", 9223372036854775808ull}})}),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"page a string", Json::array({item({{"page", "3"}})}), "invalid type: string \"3\", expected i64"},
        {"start a string", Json::array({item({{"start", "5"}})}), "invalid type: string \"5\", expected f64"},
        {"end a map", Json::array({item({{"end", Json::object()}})}), "invalid type: map, expected f64"},
        {"vector a number", Json::array({item({{"vector", 5}})}), "invalid type: integer `5`, expected a sequence"},
        {"vector element a string", Json::array({item({{"vector", {1.0, "a"}}})}),
         "invalid type: string \"a\", expected f32"},
        {"array of six", Json::array({{"text", "a", nullptr, nullptr, nullptr, nullptr}}),
         "invalid length 6, expected struct Extracted with 7 elements"},
        {"array of eight", Json::array({{"text", "a", nullptr, nullptr, nullptr, nullptr, v, 1}}),
         "invalid length 8, expected fewer elements in array"},
        {"first failing item decides", Json::array({item(), item({{"kind", 1}}), Json::array()}),
         "invalid type: integer `1`, expected a string"},
    };
    // ASSERT_FALSE stops at the first case that unexpectedly reads, so later cases in the same run
    // are not checked.
    for (const auto& c : cases) {
        auto items = collect_extracted(c.segments);
        ASSERT_FALSE(items.ok()) << c.label;
        EXPECT_EQ(items.error().message(), c.message) << c.label;
    }
}

// The first item shows that unknown members are ignored, an integer start is read as 5.0, and a
// negative page is kept as it is. The array-form second item reads its nulls as absent. Its 1e300
// is beyond f32 range and becomes infinity rather than an error.
TEST(CollectExtracted, ReadsObjectAndArrayForms) {
    Json segments = Json::array({
        item({{"extra", 1}, {"page", -2}, {"start", 5}, {"end", 6.5}, {"artifact", "/x/y.jpg"}}),
        {"transcript", "b", nullptr, nullptr, nullptr, nullptr, {0.5, 1e300, 2}},
        item({{"page", nullptr}, {"artifact", nullptr}}),
    });
    auto items = collect_extracted(segments);
    ASSERT_TRUE(items.ok()) << items.error().message();
    ASSERT_EQ(items->size(), 3u);
    const Extracted& first = (*items)[0];
    EXPECT_EQ(first.kind, "text");
    EXPECT_EQ(first.page, -2);
    EXPECT_EQ(first.start, 5.0);
    EXPECT_EQ(first.end, 6.5);
    EXPECT_EQ(first.artifact, "/x/y.jpg");
    EXPECT_EQ(first.vector.size(), 768u);
    const Extracted& second = (*items)[1];
    EXPECT_EQ(second.kind, "transcript");
    EXPECT_FALSE(second.page || second.start || second.end || second.artifact);
    ASSERT_EQ(second.vector.size(), 3u);
    EXPECT_TRUE(std::isinf(second.vector[1]));
    EXPECT_FALSE((*items)[2].page || (*items)[2].artifact);
    // An empty segments array reads as an empty list, not a failure; the "empty segments"
    // ingestion case is refused later, at commit.
    EXPECT_TRUE(collect_extracted(Json::array())->empty());
}

// Uses the ServiceTest fixture only for its temporary root_ and write_file; no application state
// is made.
class ArtifactCheck : public ServiceTest {};

// Paths pass only when they resolve, after following links and dropping "." and "..", to somewhere
// inside the source folder. abc-old shares the folder's name as a string prefix and is still
// refused, so the comparison is by path components. A missing file yields the OS error text, so
// resolution touches the disk.
TEST_F(ArtifactCheck, ArtifactsMustResolveInsideTheSourceFolder) {
    fs::path folder = root_ / "data/sources/abc";
    fs::create_directories(folder / "evidence");
    fs::create_directories(root_ / "data/sources/abc-old");
    fs::create_directories(root_ / "data/sources/other");
    write_file(folder / "source.pdf", "pdf");
    write_file(folder / "evidence/frame.jpg", "jpg");
    write_file(root_ / "outside.jpg", "jpg");
    write_file(root_ / "data/sources/abc-old/x.jpg", "jpg");
    write_file(root_ / "data/sources/other/x.jpg", "jpg");
    fs::create_symlink(root_ / "outside.jpg", folder / "evidence/link.jpg");
    fs::create_symlink(folder / "evidence/frame.jpg", folder / "evidence/inner-link.jpg");

    struct Case {
        fs::path artifact;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {folder / "evidence/frame.jpg", ""},
        {folder / "source.pdf", ""},
        {folder / "evidence/inner-link.jpg", ""},
        {folder / "evidence/../evidence/./frame.jpg", ""},
        {root_ / "outside.jpg", kInvalidArtifact},
        {folder / "evidence/link.jpg", kInvalidArtifact},
        {folder / "../other/x.jpg", kInvalidArtifact},
        {root_ / "data/sources/abc-old/x.jpg", kInvalidArtifact},
        {folder / "evidence/missing.jpg", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        // The artifact-free item goes first in every case, so the outcome rests only on the second
        // item's artifact.
        Extracted plain{"text", "no artifact", {}, {}, {}, {}, {}};
        Extracted with{"image", "x", {}, {}, {}, c.artifact.string(), {}};
        Status checked = check_artifacts({plain, with}, folder);
        if (c.message.empty()) {
            EXPECT_TRUE(checked.ok()) << c.artifact << ": " << checked.error().message();
        } else {
            ASSERT_FALSE(checked.ok()) << c.artifact;
            EXPECT_EQ(checked.error().message(), c.message) << c.artifact;
        }
    }
}

class IngestionTest : public ServiceTest {
protected:
    // Uploads a file whose content is the fixture worker's script; returns the answer.
    Json upload_script(Json script, const std::string& name = "script.json") {
        // A new nonce per upload gives each uploaded file distinct bytes, even when a test sends
        // equal scripts.
        script["nonce"] = ++nonce_;
        MemoryBody body(upload_body(name, script.dump()));
        // run drives the import coroutine to completion; a failed upload yields a null Json after
        // recording the failure.
        auto answer = run(import_upload(state_, body, kBoundary));
        EXPECT_TRUE(answer.ok()) << answer.error().message();
        return answer.ok() ? *answer : Json();
    }
    // The per-source folder under data_dir/sources that artifacts must resolve into and that is
    // removed on failure.
    fs::path folder_of(const Json& answer) { return state_->data_dir / "sources" / answer["source_id"].get<std::string>(); }
    int nonce_ = 0;
};

// In the script, "{dir}" stands for the folder the worker writes into and "unit" for a unit
// vector. The closing assertion shows that "{dir}" became the source's evidence folder. Only the
// frame carries an artifact, so the loop picks out that row.
TEST_F(IngestionTest, CommitsItemsWithArtifactsAndCoverage) {
    make_state();
    Json reply = {{"segments", {
                      {{"kind", "frame"}, {"text", "a frame of otters"}, {"start", 1.5}, {"artifact", "{dir}/f1.jpg"}, {"vector", "unit"}},
                      {{"kind", "text"}, {"text", "words about otters"}, {"page", 2}, {"vector", "unit"}},
                  }},
                  {"coverage", {{"pages_total", 2}}}};
    Json answer = upload_script({{"files", {{"f1.jpg", "jpeg bytes"}}}, {"reply", reply}});
    Json job = finished_job(answer["job_id"]);
    EXPECT_EQ(job["status"], "ready") << job.dump();
    EXPECT_EQ(job["error"], nullptr);
    Json source = source_entry(answer["source_id"]);
    EXPECT_EQ(source["status"], "ready");
    EXPECT_EQ(source["segments"], 2);
    EXPECT_EQ(source["coverage"], (Json{{"pages_total", 2}}));
    auto rows = state_->store->source_evidence(answer["source_id"]);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    std::optional<std::string> artifact;
    for (const auto& row : *rows)
        if (row.artifact) artifact = row.artifact;
    // The worker was told to write into the source folder's `evidence` folder.
    EXPECT_EQ(artifact, (folder_of(answer) / "evidence/f1.jpg").string());
}

// With no coverage member in the reply, the source's coverage is stored as null rather than as an
// empty object.
TEST_F(IngestionTest, ResultWithoutCoverageCommitsNull) {
    make_state();
    Json answer = upload_script({{"reply", {{"segments", {item()}}}}});
    EXPECT_EQ(finished_job(answer["job_id"])["status"], "ready");
    EXPECT_EQ(source_entry(answer["source_id"])["coverage"], nullptr);
}

// Each case must end with the job and source both failed, the source folder removed, and exactly
// one WARN line from tavrinel::app holding the error. The folder and log are polled, since these
// need not be finished when the job first reads as failed.
TEST_F(IngestionTest, FailuresAreLoggedRecordedAndTheFolderRemoved) {
    LogCapture log;
    make_state();
    // An array-form item one element short of the seven required.
    Json six = Json::array({"text", "a", nullptr, nullptr, nullptr, nullptr});
    struct Case {
        const char* label;
        Json script;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty segments", {{"reply", {{"segments", Json::array()}, {"coverage", Json::object()}}}},
         "No searchable evidence was extracted"},
        {"worker error", {{"error", "The PDF is encrypted"}}, "The PDF is encrypted"},
        {"worker exits", {{"exit", true}}, kWorkerExited},
        {"result not an object", {{"reply", 5}}, "invalid type: null, expected a sequence"},
        {"short array item", {{"reply", {{"segments", {six}}}}},
         "invalid length 6, expected struct Extracted with 7 elements"},
        {"artifact outside", {{"reply", {{"segments", {item({{"artifact", "/etc/hostname"}})}}}}}, kInvalidArtifact},
        {"artifact link out", {{"links", {{"out.jpg", "/etc/hostname"}}}, {"reply", {{"segments", {item({{"artifact", "{dir}/out.jpg"}})}}}}},
         kInvalidArtifact},
        {"artifact missing", {{"reply", {{"segments", {item({{"artifact", "{dir}/none.jpg"}})}}}}},
         "No such file or directory (os error 2)"},
        {"vector not normalized", {{"reply", {{"segments", {{{"kind", "text"}, {"text", "a"}, {"vector", Json::array({0.5})}}}}}}},
         "Invalid embedding shape or values"},
    };
    for (const auto& c : cases) {
        Json answer = upload_script(c.script);
        Json job = finished_job(answer["job_id"]);
        EXPECT_EQ(job["status"], "failed") << c.label;
        EXPECT_EQ(job["error"], c.error) << c.label;
        EXPECT_EQ(source_entry(answer["source_id"])["status"], "failed") << c.label;
        std::string source_id = answer["source_id"];
        // Removal is polled: it need not have happened when the job already reads as failed.
        EXPECT_TRUE(eventually([&] { return !fs::exists(folder_of(answer)); })) << c.label;
        EXPECT_TRUE(eventually([&] { return !log.matching({"Ingestion failed", source_id}).empty(); })) << c.label;
        auto lines = log.matching({"Ingestion failed", source_id});
        // Exactly one line per failure: a failure must be neither logged twice nor missed.
        ASSERT_EQ(lines.size(), 1u) << c.label;
        EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("tavrinel::app"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.error), std::string::npos) << lines[0];
    }
    // The failures left every slot in the pool.
    EXPECT_EQ(state_->light_pool->available_permits(), 2u);
}

// The store refuses to record the failure (as on a full disk, or while
// another process holds the write lock past the busy time-out): left so, the
// source would read "processing" until the next start. It reads "failed" with
// its cause once the store takes it.
TEST_F(IngestionTest, AFailureTheStoreRefusesToRecordIsRecordedOnceItCan) {
    LogCapture log;
    make_state();
    {
        // The connection lives only inside this block, so it is closed before the upload writes to
        // the database.
        auto conn = Connection::open((state_->data_dir / "tavrinel.sqlite").string());
        ASSERT_TRUE(conn.ok());
        // The first three attempts fail; FAIL keeps the count the trigger wrote.
        ASSERT_TRUE(conn->execute_batch(
                            "CREATE TABLE refusals(n INTEGER);"
                            "CREATE TRIGGER refuse BEFORE UPDATE OF status ON sources "
                            "WHEN NEW.status='failed' AND (SELECT count(*) FROM refusals) < 3 "
                            "BEGIN INSERT INTO refusals VALUES(1); SELECT RAISE(FAIL, 'database or disk is full'); END;")
                        .ok());
    }
    // The fourth attempt to mark the source failed finds three refusals recorded, so the trigger
    // lets it through.
    Json answer = upload_script({{"error", "The PDF is encrypted"}});
    std::string source_id = answer["source_id"];
    Json job = finished_job(answer["job_id"]);
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["error"], "The PDF is encrypted");
    EXPECT_EQ(source_entry(source_id)["status"], "failed");
    EXPECT_TRUE(eventually([&] { return !fs::exists(folder_of(answer)); }));

    auto conn = Connection::open((state_->data_dir / "tavrinel.sqlite").string());
    ASSERT_TRUE(conn.ok());
    auto refusals = conn->prepare("SELECT count(*) FROM refusals");
    ASSERT_TRUE(refusals.ok() && refusals->step_row().ok());
    // Three refusals means the recording was tried until the trigger stopped refusing, and not
    // abandoned after the first failure.
    EXPECT_EQ(*refusals->column_int64(0), 3);
    // One warning for the refusals, one line once it is recorded.
    auto retrying = log.matching({"Could not record the ingestion failure; retrying", source_id});
    // Three refusals produce a single retrying warning, which carries the store's message.
    ASSERT_EQ(retrying.size(), 1u);
    EXPECT_NE(retrying[0].find("database or disk is full"), std::string::npos) << retrying[0];
    EXPECT_TRUE(eventually([&] { return log.matching({"Ingestion failure recorded", source_id}).size() == 1; }));
}

// With a nonexistent interpreter the worker cannot start. The job must then carry
// kWorkerStartFailed, and both pool permits and both idle workers must be back afterwards.
TEST_F(IngestionTest, AWorkerThatCannotStartFailsTheJobWithTheOuterMessage) {
    LogCapture log;
    make_state({.python = "/nonexistent/python3"});
    // The raw body is uploaded directly because no worker will run to act on a script.
    MemoryBody body(upload_body("notes.txt", "hello"));
    auto answer = run(import_upload(state_, body, kBoundary));
    ASSERT_TRUE(answer.ok());
    Json job = finished_job((*answer)["job_id"]);
    EXPECT_EQ(job["error"], kWorkerStartFailed);
    std::string source_id = (*answer)["source_id"];
    EXPECT_TRUE(eventually([&] { return !log.matching({"Ingestion failed", source_id, kWorkerStartFailed}).empty(); }));
    EXPECT_EQ(state_->light_pool->available_permits(), 2u);
    EXPECT_EQ(run(state_->light_pool->idle_count()), 2u);
}

// The data directory is reached through a symbolic link. The job still ends ready, which shows the
// folder and the artifact are compared in the same resolved form.
TEST_F(IngestionTest, ArtifactsPassWhenTheDataDirectoryIsReachedThroughALink) {
    make_state({.linked_data_dir = true});
    Json answer = upload_script({{"files", {{"f.jpg", "x"}}}, {"reply", {{"segments", {item({{"artifact", "{dir}/f.jpg"}})}}}}});
    Json job = finished_job(answer["job_id"]);
    EXPECT_EQ(job["status"], "ready") << job.dump();
}

// The worker marks "started" and then blocks until "release" exists, so the delete lands
// mid-extraction. It then writes late.jpg, which recreates the folder. The job must end cancelled,
// not failed, the source must stay deleted, and that late folder must also be removed.
TEST_F(IngestionTest, DeletionDuringExtractionKeepsDeletedAndCancelled) {
    LogCapture log;
    make_state();
    fs::path started = root_ / "started", release = root_ / "release";
    Json answer = upload_script({{"started", started.string()},
                                 {"wait_for", release.string()},
                                 {"files", {{"late.jpg", "made after the delete"}}},
                                 {"reply", {{"segments", {item({{"artifact", "{dir}/late.jpg"}})}}}}});
    std::string source_id = answer["source_id"];
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
    EXPECT_EQ(job_entry(answer["job_id"])["status"], "processing");
    // What the delete handler does: the store first, then the folder.
    ASSERT_TRUE(state_->store->delete_source(source_id).ok());
    fs::remove_all(folder_of(answer));
    write_file(release, "");

    ASSERT_TRUE(eventually([&] { return !log.matching({"Ingestion failed", source_id}).empty(); }));
    auto lines = log.matching({"Ingestion failed", source_id});
    EXPECT_NE(lines.at(0).find("Source was deleted during indexing"), std::string::npos) << lines.at(0);
    EXPECT_EQ(job_entry(answer["job_id"])["status"], "cancelled");
    EXPECT_EQ(source_entry(source_id), nullptr);  // deleted sources are not listed
    // The evidence folder the worker made after the delete is gone too.
    EXPECT_TRUE(eventually([&] { return !fs::exists(folder_of(answer)); }));
}

// With a single light permit, the first job holds it while blocked on release. The fixed sleep
// gives the second job time to start if it wrongly could, since nothing can be polled to prove
// that it did not. After release, both jobs finish ready.
TEST_F(IngestionTest, AFullPoolKeepsTheNextJobQueued) {
    make_state({.light = 1});
    fs::path started = root_ / "started", release = root_ / "release";
    Json first = upload_script({{"started", started.string()}, {"wait_for", release.string()}, {"reply", {{"segments", {item()}}}}});
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
    Json second = upload_script({{"reply", {{"segments", {item()}}}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(job_entry(second["job_id"])["status"], "queued");
    EXPECT_EQ(source_entry(second["source_id"])["status"], "queued");
    write_file(release, "");
    EXPECT_EQ(finished_job(first["job_id"])["status"], "ready");
    EXPECT_EQ(finished_job(second["job_id"])["status"], "ready");
}

}  // namespace
}  // namespace tavrinel::test
