/*
 * Tests `read_media_artifact`, which hands back an evidence row's media bytes. A file must lie
 * inside the data directory's sources folder and be no larger than `kArtifactDeliveryLimit`. Paths
 * outside, whether through a link, "..", a sibling folder with a similar name or another place,
 * are refused as out of scope. System failures come back as the operating system's own message.
 * Each test first calls `make_state` and then uses `read`, which builds a row with only id, kind
 * and artifact set and runs the coroutine to its end.
 */
#include "app/artifacts.hpp"

#include <unistd.h>

#include "service_fixture.hpp"

namespace tavrinel::test {
namespace {

class ArtifactReadTest : public ServiceTest {
protected:
    Result<std::string> read(std::optional<std::string> artifact) {
        EvidenceRow row;
        row.id = "e";
        row.kind = "image";
        row.artifact = std::move(artifact);
        return run(read_media_artifact(state_, row));
    }
    // Evidence folder of a source "src1" under the test root. It is created by each test, not by
    // the fixture.
    fs::path evidence() { return root_ / "data/sources/src1/evidence"; }
    // A sparse file of exactly `size` bytes ending in a marker byte.
    void sized_file(const fs::path& path, std::uint64_t size) {
        // The file is sparse: it is resized to `size - 1` and then one 'Z' is appended. A 'Z' as
        // last byte shows the whole length was read. `size` must be at least 1.
        write_file(path, "");
        fs::resize_file(path, size - 1);
        std::ofstream(path, std::ios::app) << 'Z';
    }
};

TEST_F(ArtifactReadTest, DeliversFilesInsideSourcesUpToEightMebibytes) {
    make_state();
    fs::create_directories(evidence());
    // The limit is inclusive: exactly the limit is delivered, and one byte more is refused.
    sized_file(evidence() / "exact.jpg", kArtifactDeliveryLimit);
    sized_file(evidence() / "over.jpg", kArtifactDeliveryLimit + 1);
    write_file(evidence() / "small.wav", "RIFF");

    auto small = read((evidence() / "small.wav").string());
    ASSERT_TRUE(small.ok()) << small.error().message();
    EXPECT_EQ(*small, "RIFF");
    auto exact = read((evidence() / "exact.jpg").string());
    ASSERT_TRUE(exact.ok()) << exact.error().message();
    EXPECT_EQ(exact->size(), kArtifactDeliveryLimit);
    EXPECT_EQ(exact->back(), 'Z');
    auto over = read((evidence() / "over.jpg").string());
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "Evidence exceeds delivery limit");
}

TEST_F(ArtifactReadTest, RefusesWhatLiesOutsideTheSourcesFolder) {
    make_state();
    fs::create_directories(evidence());
    // "sources-old" starts with the same letters as "sources" and must still be refused.
    fs::create_directories(root_ / "data/sources-old");
    write_file(root_ / "data/tavrinel-notes.txt", "not evidence");
    write_file(root_ / "data/sources-old/x.jpg", "x");
    write_file(root_ / "secret.jpg", "secret");
    // A link inside the evidence folder that points outside it is refused like a direct outside
    // path.
    fs::create_symlink(root_ / "secret.jpg", evidence() / "link.jpg");
    struct Case {
        std::optional<std::string> artifact;
        std::string message;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "This evidence has no media artifact"},
        {(evidence() / "link.jpg").string(), "Invalid artifact scope"},
        {(evidence() / "../../../tavrinel-notes.txt").string(), "Invalid artifact scope"},
        {(root_ / "data/sources-old/x.jpg").string(), "Invalid artifact scope"},
        {(root_ / "secret.jpg").string(), "Invalid artifact scope"},
        {(evidence() / "gone.jpg").string(), "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto bytes = read(c.artifact);
        ASSERT_FALSE(bytes.ok()) << c.artifact.value_or("(none)");
        EXPECT_EQ(bytes.error().message(), c.message) << c.artifact.value_or("(none)");
    }
}

TEST_F(ArtifactReadTest, ADataDirectoryReachedThroughALinkHoldsItsArtifacts) {
    // The data directory is reached through a symbolic link. A path under the configured directory
    // must still count as inside the sources folder.
    make_state({.linked_data_dir = true});
    fs::create_directories(evidence());
    write_file(evidence() / "frame.jpg", "jpeg");
    // The path as the ingestion stored it: under the data directory as configured.
    auto bytes = read((state_->data_dir / "sources/src1/evidence/frame.jpg").string());
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_EQ(*bytes, "jpeg");
}

TEST_F(ArtifactReadTest, AnUnreadableFileGivesTheSystemMessage) {
    // Root is skipped, since permission bits do not stop root from reading.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    make_state();
    fs::create_directories(evidence());
    write_file(evidence() / "locked.jpg", "x");
    fs::permissions(evidence() / "locked.jpg", fs::perms::none);
    auto bytes = read((evidence() / "locked.jpg").string());
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().message(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace tavrinel::test
