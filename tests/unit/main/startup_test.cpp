/*
 * Checks steps run when the service starts: making a path absolute, recovering ingestions cut
 * short, reading or creating the connection token, and opening the application state. The local
 * TempDir makes a unique folder with mkdtemp and removes it with all its contents when it goes out
 * of scope; write and read move whole files as bytes. Each test builds what it needs in such a
 * folder and calls one step. It then checks both the step's result and what was left on disk,
 * including error messages and their causes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "common/uuid.hpp"
#include "main/run_service.hpp"
#include "store/store.hpp"

namespace tavrinel {
namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tvl-server-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so the pattern is passed as a writable buffer and
        // the returned path names the new folder.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Truncates the file and writes the text as given; it does not create missing parent folders.
void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MakeAbsoluteLexically, DropsDotsAndRepeatedSeparatorsOnly) {
    const std::string cwd = fs::current_path().string();
    struct Case {
        std::string in;
        std::string out;
    };
    // A relative path gets the working directory in front. Lone "." parts and repeated separators
    // are dropped, but ".." and a trailing separator stay, so nothing is resolved against the
    // disk.
    const Case cases[] = {
        {"./x/../y/", cwd + "/x/../y/"},
        {"/a//b/./c", "/a/b/c"},
        {"/a/b/", "/a/b/"},
        {"data", cwd + "/data"},
        {"/", "/"},
    };
    for (const auto& c : cases) {
        auto result = make_absolute_lexically(c.in);
        ASSERT_TRUE(result.ok()) << c.in;
        EXPECT_EQ(result->string(), c.out) << c.in;
    }
    // Empty input is the only refusal checked here.
    auto empty = make_absolute_lexically("");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "cannot make an empty path absolute");
}

TEST(StartupRecovery, RemovesTheFoldersOfTheSourcesItFails) {
    TempDir dir;
    auto opened = Store::open(dir.path() / "tavrinel.sqlite");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Store& store = **opened;
    const fs::path sources = dir.path() / "sources";
    // Enqueues a source with the given id and gives it a folder with a file in it.
    auto add = [&](const std::string& id) {
        // Each stored source points at sources/<id>/source.txt, and its folder also holds an
        // evidence subfolder, so removal has to take the whole tree.
        ASSERT_TRUE(store.enqueue_source(id, "t", new_id(), (sources / id / "source.txt").string(), "text", new_id()).ok());
        fs::create_directories(sources / id / "evidence");
        write(sources / id / "source.txt", "stored");
    };
    const std::string queued = new_id();
    const std::string processing = new_id();
    const std::string failed = new_id();
    add(queued);
    add(processing);
    add(failed);
    // One source stays queued, one is marked as processing, and one has already failed before
    // recovery runs.
    ASSERT_TRUE(store.mark_processing(processing, "none").ok());
    ASSERT_TRUE(store.fail_job(failed, "none", "worker crashed").ok());
    // An id that is not a canonical UUID names no folder of its own.
    ASSERT_TRUE(store.enqueue_source("../keep", "t", new_id(), "p", "text", new_id()).ok());
    fs::create_directories(dir.path() / "keep");

    // Recovery fails the queued and processing sources and removes their folders. The folder of
    // the source that had already failed stays, and so does the "keep" folder beside sources.
    auto recovered = recover_interrupted_ingestions(store, dir.path());
    ASSERT_TRUE(recovered.ok()) << recovered.error().message();
    EXPECT_FALSE(fs::exists(sources / queued));
    EXPECT_FALSE(fs::exists(sources / processing));
    EXPECT_TRUE(fs::exists(sources / failed / "source.txt"));  // failed before: not the recovery's
    EXPECT_TRUE(fs::exists(dir.path() / "keep"));
    auto listed = store.source_list();
    ASSERT_TRUE(listed.ok());
    // Afterwards every listed source has status failed, including the one with id "../keep".
    for (const Json& source : *listed) EXPECT_EQ(source["status"], "failed") << source.dump();

    // Nothing left to recover; a folder already gone is no failure.
    EXPECT_TRUE(recover_interrupted_ingestions(store, dir.path()).ok());
}

// A new token is 64 lowercase hex characters with no trailing newline, and its file has permission
// bits of exactly 0600. A second call reads the same file back rather than replacing it.
TEST(ConnectionToken, CreatedFreshWithMode0600AndKeptAfterwards) {
    TempDir dir;
    auto first = read_or_create_token(dir.path());
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->size(), 64u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(read(dir.path() / "connection-token"), *first);
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / "connection-token").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    auto second = read_or_create_token(dir.path());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, *first);
}

TEST(ConnectionToken, ReadTrimmedOrRefused) {
    struct Case {
        std::string content;
        std::optional<std::string> token;  // nullopt: refused as invalid
    };
    const std::string t32(32, 'z');
    // Surrounding whitespace is trimmed before the length check, so 32 characters pass and 31
    // fail, while inner spaces are kept. A 33-byte value containing a non-ASCII character is
    // refused just like a short one.
    const Case cases[] = {
        {t32 + "\n", t32},
        {"  \t" + t32 + "\r\n", t32},
        {std::string(31, 'z') + "\n", std::nullopt},
        {"", std::nullopt},
        {"   \n", std::nullopt},
        {"a b c d e f g h i j k l m n o p q", "a b c d e f g h i j k l m n o p q"},
        {std::string(31, 'z') + "\xC3\xA9", std::nullopt},  // 33 bytes, but no header can carry it
    };
    for (const auto& c : cases) {
        TempDir dir;
        write(dir.path() / "connection-token", c.content);
        auto result = read_or_create_token(dir.path());
        if (c.token) {
            ASSERT_TRUE(result.ok()) << c.content;
            EXPECT_EQ(*result, *c.token);
        } else {
            ASSERT_FALSE(result.ok()) << c.content;
            EXPECT_EQ(result.error().message(), kInvalidConnectionToken);
        }
        // The file is never rewritten.
        EXPECT_EQ(read(dir.path() / "connection-token"), c.content);
    }
}

// Creating the token does not write through a symbolic link. The existing link gives EEXIST,
// reported under the write step, and the target the link points to is never created.
TEST(ConnectionToken, ADanglingLinkIsNotFollowedWhenCreating) {
    TempDir dir;
    const fs::path target = dir.path() / "elsewhere";
    fs::create_symlink(target, dir.path() / "connection-token");
    auto result = read_or_create_token(dir.path());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Cannot write the connection token file " +
                                            (dir.path() / "connection-token").string());
    EXPECT_EQ(result.error().causes(), std::vector<std::string>{os_error_text(EEXIST)});
    EXPECT_FALSE(fs::exists(target));
}

// Bytes that are not valid UTF-8 fail the read step, with the reader's message as the only cause.
TEST(ConnectionToken, NotUtf8IsTheReadersMessageUnderTheStep) {
    TempDir dir;
    write(dir.path() / "connection-token", std::string(40, 'a') + "\xFF");
    auto result = read_or_create_token(dir.path());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Cannot read the connection token file " +
                                            (dir.path() / "connection-token").string());
    EXPECT_EQ(result.error().causes(), std::vector<std::string>{"stream did not contain valid UTF-8"});
}

// Each step of preparing the data directory that fails names itself and its
// path, with the system's message as the cause (the printout shows both).
TEST(OpenAppState, AFailedStepNamesWhatItDidAndThePath) {
    struct Case {
        std::string label;
        // Lays out the parent folder; returns the data directory to open.
        std::function<fs::path(const fs::path&)> arrange;
        std::string message;  // with <dir> for the data directory
        std::string cause;    // empty: not checked (the store's own message)
    };
    // Each case makes one step fail. A plain file or an impossible parent stops directory
    // creation, a folder named connection-token stops the token read, and a folder named
    // tavrinel.sqlite stops the database open, whose cause text comes from the store and is not
    // compared.
    const Case cases[] = {
        {"a regular file as the data directory",
         [](const fs::path& parent) {
             write(parent / "plain", "");
             return parent / "plain";
         },
         "Cannot create the data directory <dir>", os_error_text(ENOTDIR)},
        {"a folder that cannot exist",
         [](const fs::path&) { return fs::path("/proc/tavrinel-no-such-folder/data"); },
         "Cannot create the data directory <dir>", os_error_text(ENOENT)},
        {"a token file that is a folder",
         [](const fs::path& parent) {
             fs::create_directories(parent / "lib" / "connection-token");
             return parent / "lib";
         },
         "Cannot read the connection token file <dir>/connection-token", os_error_text(EISDIR)},
        {"a database that is a folder",
         [](const fs::path& parent) {
             fs::create_directories(parent / "lib" / "tavrinel.sqlite");
             return parent / "lib";
         },
         "Cannot open the database <dir>/tavrinel.sqlite", ""},
    };
    for (const Case& c : cases) {
        TempDir parent;
        AppStateOptions options;
        options.data_dir = c.arrange(parent.path());
        auto state = open_app_state(options);
        ASSERT_FALSE(state.ok()) << c.label;
        std::string message = c.message;
        // Replaces the one <dir> marker with the data directory actually used; for example,
        // "Cannot create the data directory <dir>" becomes the same message ending in
        // <parent>/plain.
        message.replace(message.find("<dir>"), 5, options.data_dir.string());
        EXPECT_EQ(state.error().message(), message) << c.label;
        ASSERT_FALSE(state.error().causes().empty()) << c.label;
        if (!c.cause.empty()) {
            EXPECT_EQ(state.error().causes().front(), c.cause) << c.label;
        }
    }
}

}  // namespace
}  // namespace tavrinel
