/*
 * Tests file import. File names map to an extension and a source kind, and `import_upload` reads a
 * multipart body with `kBoundary`. Each upload stages the file under data/incoming and moves it to
 * sources/<source_id>/source.<ext>. It then queues an ingestion job and answers JSON, or names the
 * existing source when the same bytes are already live. Refusals are checked in a fixed order, and
 * every failing path leaves incoming, sources and the store empty. Bodies come from `MemoryBody`,
 * or from `ZeroFieldBody` for large zero-filled files. Tests that queue a job wait for it with
 * `finished_job` or `finished_source`.
 */
#include "app/import.hpp"

#include <sqlite3.h>

#include "common/multipart.hpp"
#include "common/sha256.hpp"
#include "service_fixture.hpp"

namespace tavrinel::test {
namespace {

// The extension is what follows the last dot of the last path component, lowercased. "archive."
// gives an empty one. A name whose only dot is its first character gives none, as does a dot that
// sits only in a folder name ("docs.txt/README"). "..bashrc" still yields "bashrc".
TEST(FileKinds, ExtensionsDecideTheKind) {
    struct Case {
        const char* title;
        std::optional<std::string> extension;
        std::optional<std::string> kind;
    };
    const std::vector<Case> cases = {
        {"Report.PDF", "pdf", "document"},   {"clip.WebM", "webm", "video"},   {"notes.txt", "txt", "document"},
        {"a/b.dir/photo.JPEG", "jpeg", "image"}, {"song.FLAC", "flac", "audio"}, {"x.tar.Md", "md", "document"},
        {"..bashrc", "bashrc", std::nullopt}, {"photo.tiff", "tiff", std::nullopt}, {"archive.", "", std::nullopt},
        {"README", std::nullopt, std::nullopt}, {".env", std::nullopt, std::nullopt}, {"dir.d/.env", std::nullopt, std::nullopt},
        {".", std::nullopt, std::nullopt},    {"..", std::nullopt, std::nullopt}, {"docs.txt/README", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto extension = file_extension(c.title);
        EXPECT_EQ(extension, c.extension) << c.title;
        std::optional<std::string> kind;
        if (extension)
            if (auto k = source_kind_for_extension(*extension)) kind = std::string(*k);
        EXPECT_EQ(kind, c.kind) << c.title;
    }
    // Every extension in this list must map to some kind.
    const char* accepted[] = {"md", "py", "rs", "txt", "csv", "pdf", "log", "json", "html", "docx", "png", "jpg",
                              "gif", "jpeg", "webp", "mp4", "mov", "mkv", "webm", "wav", "mp3", "m4a", "ogg", "flac"};
    for (const char* e : accepted) EXPECT_TRUE(source_kind_for_extension(e)) << e;
}

class ImportTest : public ServiceTest {
protected:
    Result<Json> upload(BodyStream& body) { return run(import_upload(state_, body, kBoundary)); }
    Result<Json> upload(const std::optional<std::string>& name, const std::string& content) {
        MemoryBody body(upload_body(name, content));
        return upload(body);
    }
    fs::path incoming() { return state_->data_dir / "incoming"; }
    fs::path sources() { return state_->data_dir / "sources"; }
};

TEST_F(ImportTest, AcceptsAFileAndIngestsItInTheBackground) {
    make_state();
    const std::string content = "a small note about otters";
    auto answer = upload("Report.PDF", content);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    // A fresh import answers exactly four keys: duplicate, status, source_id and job_id.
    ASSERT_EQ(answer->size(), 4u);
    EXPECT_EQ((*answer)["duplicate"], false);
    EXPECT_EQ((*answer)["status"], "queued");
    std::string source_id = (*answer)["source_id"];
    std::string job_id = (*answer)["job_id"];
    // 36 is the length of a hyphenated UUID. Source and job get distinct ones.
    EXPECT_EQ(source_id.size(), 36u);
    EXPECT_EQ(job_id.size(), 36u);
    EXPECT_NE(source_id, job_id);

    // The stored name keeps only the lowercased extension: "Report.PDF" becomes source.pdf.
    fs::path stored = sources() / source_id / "source.pdf";
    EXPECT_EQ(read_file(stored), content);
    EXPECT_TRUE(folder_names(incoming()).empty());
    Json job = finished_job(job_id);
    EXPECT_EQ(job["status"], "ready") << job.dump();
    Json source = source_entry(source_id);
    EXPECT_EQ(source["title"], "Report.PDF");
    EXPECT_EQ(source["kind"], "document");
    EXPECT_EQ(source["segments"], 1);
    auto media = state_->store->source_media(source_id);
    ASSERT_TRUE(media.ok());
    EXPECT_EQ(media->path, stored.string());
}

TEST_F(ImportTest, LargeFilesAreStoredByteForByte) {
    make_state();
    // Several write batches, zero runs (stored as holes) between random data,
    // and a zero run at the very end.
    std::string content;
    // The random bytes come from x = x * 1103515245 + 12345, keeping the top byte. Part p is
    // 300000 such bytes followed by 200000 + 70001·p zeros. Over the seven parts that totals
    // 2,100,000 + 1,400,000 + 1,470,021 = 4,970,021 bytes.
    std::uint32_t x = 12345;
    for (int part = 0; part < 7; ++part) {
        for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
        content.append(200000 + part * 70001, '\0');
    }
    MemoryBody body(upload_body("big.log", content), 77777);
    auto answer = upload(body);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    fs::path stored = sources() / (*answer)["source_id"].get<std::string>() / "source.log";
    EXPECT_EQ(fs::file_size(stored), content.size());
    EXPECT_TRUE(read_file(stored) == content);
    // The same bytes under another name are reported as a duplicate, so duplicates are found by
    // content.
    MemoryBody again(upload_body("copy.log", content), 4096);
    auto duplicate = upload(again);
    ASSERT_TRUE(duplicate.ok());
    EXPECT_EQ((*duplicate)["duplicate"], true);
    finished_job((*answer)["job_id"]);
}

TEST_F(ImportTest, TitlesAndKindsComeFromTheFileName) {
    make_state();
    struct Case {
        std::optional<std::string> file_name;
        std::string title;
        std::string kind;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "untitled.txt", "document", "source.txt"},
        {"clip.WebM", "clip.WebM", "video", "source.webm"},
        {"  spaced name.MP3", "  spaced name.MP3", "audio", "source.mp3"},
        {"folder/pic.png", "folder/pic.png", "image", "source.png"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string number = std::to_string(n++);
        // The numbered content keeps each case from being a duplicate of an earlier one. The field
        // name itself does not matter.
        MemoryBody body(upload_head(c.file_name, "whatever-field-" + number) + "content " + number + upload_tail());
        auto answer = upload(body);
        ASSERT_TRUE(answer.ok()) << answer.error().message();
        std::string id = (*answer)["source_id"];
        Json source = source_entry(id);
        EXPECT_EQ(source["title"], c.title);
        EXPECT_EQ(source["kind"], c.kind);
        EXPECT_EQ(folder_names(sources() / id).front(), c.stored);
        finished_job((*answer)["job_id"]);
    }
}

TEST_F(ImportTest, RefusesInTheOrderOfTheChecks) {
    make_state();
    struct Case {
        std::optional<std::string> file_name;
        std::string content;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"notes.txt", "", kFileSizeRefused},
        {"notes.exe", "", kFileSizeRefused},  // size is checked before the kind
        {"README", "x", kUnsupportedFileType},
        {".env", "x", kUnsupportedFileType},
        {"archive.", "x", kUnsupportedFileType},
        {"photo.tiff", "x", kUnsupportedFileType},
    };
    for (const auto& c : cases) {
        auto answer = upload(c.file_name, c.content);
        ASSERT_FALSE(answer.ok()) << c.content;
        EXPECT_EQ(answer.error().message(), c.message);
    }
    // No refusal leaves a staged file, a source folder or a store entry behind.
    EXPECT_TRUE(folder_names(incoming()).empty());
    EXPECT_TRUE(folder_names(sources()).empty());
    EXPECT_TRUE(state_->store->source_list()->empty());
}

TEST_F(ImportTest, MultipartFaultsAndMissingFields) {
    make_state();
    {
        // A body with only the closing boundary has no file field. It is refused before incoming
        // is even created.
        MemoryBody body("--" + kBoundary + "--\r\n");
        auto answer = upload(body);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().message(), kChooseFile);
        EXPECT_FALSE(fs::exists(incoming()));  // nothing staged
    }
    {
        MemoryBody body("not multipart at all");
        auto answer = upload(body);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().message(), kMultipartError);
        // The multipart parser's own reason is kept among the causes.
        EXPECT_FALSE(answer.error().causes().empty());
    }
    {
        // The body ends inside the file's data: the staged file is removed.
        MemoryBody body(upload_head("cut.txt") + std::string(300000, 'a'));
        auto answer = upload(body);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().message(), kMultipartError);
        EXPECT_TRUE(folder_names(incoming()).empty());
    }
    {
        // The connection fails after 3 MiB of the file.
        ZeroFieldBody body(upload_head("dropped.txt"), 8 << 20, upload_tail(), 3 << 20);
        auto answer = upload(body);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().message(), kMultipartError);
        EXPECT_EQ(answer.error().causes().front(), "connection reset by peer");
        EXPECT_TRUE(folder_names(incoming()).empty());
    }
    {
        // Only the first field counts, whatever follows it.
        MemoryBody body(upload_head("first.txt") + "one\r\n--" + kBoundary + "\r\ngarbage that is never read");
        auto answer = upload(body);
        ASSERT_TRUE(answer.ok()) << answer.error().message();
        EXPECT_EQ(source_entry((*answer)["source_id"])["title"], "first.txt");
        finished_job((*answer)["job_id"]);
    }
    // Of all the cases above, only the last one created a source.
    EXPECT_EQ(state_->store->source_list()->size(), 1u);
}

TEST_F(ImportTest, SizeLimitIsExactlyFourGibibytes) {
    make_state();
    {
        // One byte over `kMaxUploadBytes` is refused. Exactly that size is accepted and stored in
        // full.
        ZeroFieldBody body(upload_head("big.txt"), kMaxUploadBytes + 1, upload_tail());
        auto answer = upload(body);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().message(), kFileSizeRefused);
        EXPECT_TRUE(folder_names(incoming()).empty());
    }
    ZeroFieldBody body(upload_head("big.txt"), kMaxUploadBytes, upload_tail());
    auto answer = upload(body);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    std::string id = (*answer)["source_id"];
    fs::path stored = sources() / id / "source.txt";
    EXPECT_EQ(fs::file_size(stored), kMaxUploadBytes);
    Json job = finished_job((*answer)["job_id"]);
    // Larger than 200 MiB: the heavy pool extracted it.
    EXPECT_EQ(source_entry(id)["coverage"]["worker"], "heavy_worker.py") << job.dump();
}

TEST_F(ImportTest, VideosAndFilesOverTwoHundredMebibytesGoToTheHeavyPool) {
    make_state();
    struct Case {
        std::string name;
        std::uint64_t size;
        std::string worker;
    };
    // The size threshold is exclusive: exactly `kHeavyThresholdBytes` stays on the service worker,
    // and one byte more goes heavy. A 1024-byte video goes heavy by kind alone.
    const std::vector<Case> cases = {
        {"talk.wav", 150ull << 20, "service_worker.py"},
        {"talk.wav", kHeavyThresholdBytes + 1, "heavy_worker.py"},
        {"notes.txt", kHeavyThresholdBytes, "service_worker.py"},
        {"tiny.mp4", 1024, "heavy_worker.py"},
    };
    for (const auto& c : cases) {
        ZeroFieldBody body(upload_head(c.name), c.size, upload_tail());
        auto answer = upload(body);
        ASSERT_TRUE(answer.ok()) << answer.error().message();
        Json job = finished_job((*answer)["job_id"]);
        EXPECT_EQ(job["status"], "ready") << job.dump();
        EXPECT_EQ(source_entry((*answer)["source_id"])["coverage"]["worker"], c.worker) << c.name << " " << c.size;
    }
}

TEST_F(ImportTest, DuplicatesAnswerTheLiveSource) {
    make_state();
    auto first = upload("a.txt", "same bytes");
    ASSERT_TRUE(first.ok());
    std::string first_id = (*first)["source_id"];
    auto second = upload("b.md", "same bytes");
    ASSERT_TRUE(second.ok());
    // A duplicate answer has only two keys. It names the first source even though the name and
    // extension differ.
    EXPECT_EQ(*second, (Json{{"duplicate", true}, {"source_id", first_id}}));
    EXPECT_EQ(folder_names(sources()).size(), 1u);
    EXPECT_TRUE(folder_names(incoming()).empty());
    EXPECT_EQ(state_->store->source_list()->size(), 1u);
    finished_job((*first)["job_id"]);

    // A deleted source is no longer a duplicate candidate.
    ASSERT_TRUE(state_->store->delete_source(first_id).ok());
    auto third = upload("c.txt", "same bytes");
    ASSERT_TRUE(third.ok());
    EXPECT_EQ((*third)["duplicate"], false);
    EXPECT_NE((*third)["source_id"], first_id);
    finished_job((*third)["job_id"]);
}

TEST_F(ImportTest, PendingLimitIsAThousandJobs) {
    make_state();
    // This source is finished first, so it is not pending and can later serve as a live duplicate.
    auto existing = upload("known.txt", "known content");
    ASSERT_TRUE(existing.ok());
    finished_job((*existing)["job_id"]);
    // 999 store-queued jobs plus the import below make 1000 pending while that import runs.
    for (int i = 0; i < 999; ++i) {
        std::string id = "pending-" + std::to_string(i);
        ASSERT_TRUE(state_->store->enqueue_source(id, "p.txt", "hash-" + id, "/nowhere", "document", "job-" + id).ok());
    }
    auto accepted = upload("new.txt", "new content one");
    ASSERT_TRUE(accepted.ok()) << accepted.error().message();
    // That import is the thousandth pending job only until it finishes.
    finished_source((*accepted)["source_id"]);
    // Once the import has finished, this job restores the count to exactly 1000: 999 plus this
    // one.
    ASSERT_TRUE(state_->store->enqueue_source("pending-last", "p.txt", "h", "/nowhere", "document", "job-last").ok());
    ASSERT_EQ(*state_->store->pending_job_count(), 1000);

    // At the limit a new upload is refused and nothing is staged.
    auto refused = upload("other.txt", "new content two");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), kTooManyPending);
    EXPECT_TRUE(folder_names(incoming()).empty());
    // A duplicate is still answered while the limit is reached.
    auto duplicate = upload("again.txt", "known content");
    ASSERT_TRUE(duplicate.ok());
    EXPECT_EQ((*duplicate)["duplicate"], true);
    EXPECT_EQ((*duplicate)["source_id"], (*existing)["source_id"]);
}

TEST_F(ImportTest, AFailedEnqueueLeavesNoFilesBehind) {
    make_state();
    // The same SQLite file is opened directly, and a trigger aborts every insert into jobs. The
    // enqueue then fails after the file was staged, and the trigger's message must reach the
    // error.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((state_->data_dir / "tavrinel.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON jobs BEGIN SELECT RAISE(ABORT, 'jobs are closed'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto answer = upload("notes.txt", "anything");
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().message().find("jobs are closed"), std::string::npos) << answer.error().message();
    EXPECT_TRUE(folder_names(sources()).empty());
    EXPECT_TRUE(folder_names(incoming()).empty());
    EXPECT_TRUE(state_->store->source_list()->empty());
}

TEST_F(ImportTest, FileSystemFailuresKeepTheirMessage) {
    make_state();
    // `incoming` cannot be created where a plain file stands.
    {
        // A plain file named incoming makes creating that folder fail. The error keeps the
        // system's "(os error N)" text. The file is removed afterwards.
        std::ofstream(incoming()) << "in the way";
        auto answer = upload("notes.txt", "x");
        ASSERT_FALSE(answer.ok());
        EXPECT_NE(answer.error().message().find("(os error "), std::string::npos) << answer.error().message();
        fs::remove(incoming());
    }
    EXPECT_TRUE(state_->store->source_list()->empty());
}

}  // namespace
}  // namespace tavrinel::test
