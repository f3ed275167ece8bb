#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "integrations/config.hpp"
#include "integrations/integration_state.hpp"
#include "test_support.hpp"

namespace tavrinel {
namespace {

using testing::TempDir;
using testing::write_text;

const std::string kToken43(43, 't');

std::string cloud_file(const std::string& base_url, const std::string& token = kToken43) {
    return Json{{"base_url", base_url}, {"device_token", token}}.dump();
}

TEST(CloudConfig, BaseUrlValidation) {
    struct Case {
        const char* base_url;
        const char* stored;  // nullptr: refused with "Invalid cloud device configuration"
    };
    const Case cases[] = {
        {"https://gateway.example.com", "https://gateway.example.com"},
        {"https://gateway.example.com/", "https://gateway.example.com"},
        {"https://gateway.example.com:8443/", "https://gateway.example.com:8443"},
        {"HTTPS://Gateway.Example.COM/", "HTTPS://Gateway.Example.COM"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"http://localhost:1/", "http://localhost:1"},
        {"http://LOCALHOST:8080", "http://LOCALHOST:8080"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"https://@gateway.example.com/", "https://@gateway.example.com"},
        {"http://gateway.example.com/", nullptr},
        {"http://[::1]:9000/", nullptr},
        {"http://127.0.0.2/", nullptr},
        {"ftp://gateway.example.com/", nullptr},
        {"https://gateway.example.com/relay", nullptr},
        {"https://gateway.example.com//", nullptr},
        {"https://gateway.example.com/?", nullptr},
        {"https://gateway.example.com/?a=b", nullptr},
        {"https://gateway.example.com/#", nullptr},
        {"https://gateway.example.com#top", nullptr},
        {"https://user@gateway.example.com/", nullptr},
        {"https://user:secret@gateway.example.com/", nullptr},
        {"https://:secret@gateway.example.com/", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base_url);
        TempDir dir;
        write_text(dir.path / "cloud-device.json", cloud_file(c.base_url));
        auto config = load_cloud_config(dir.path);
        if (c.stored) {
            ASSERT_TRUE(config.ok()) << config.error().message();
            EXPECT_EQ(config->base_url, c.stored);
            EXPECT_EQ(config->device_token, kToken43);
        } else {
            ASSERT_FALSE(config.ok());
            EXPECT_EQ(config.error().message(), "Invalid cloud device configuration");
        }
    }
}

TEST(CloudConfig, UnparsableUrlsSayWhatIsWrong) {
    struct Case {
        const char* base_url;
        const char* reason;
    };
    const Case cases[] = {
        {"", "the text is empty"},
        {"gateway.example.com", "it does not begin with a scheme such as \"https:\""},
        {"//gateway.example.com", "it does not begin with a scheme such as \"https:\""},
        {"1https://gateway.example.com", "it does not begin with a scheme such as \"https:\""},
        {"not a url", "it does not begin with a scheme such as \"https:\""},
        {"https://gate way.example.com/", "a space at byte 12 is not allowed in a URL"},
        {"https://gateway.example.com/\x01", "byte 0x01 at byte 28 is not allowed in a URL"},
        {"https://gateway.example.com/caf\xc3\xa9", "byte 0xC3 at byte 31 is not allowed in a URL"},
        {"https://gateway.example.com/<", "`<` at byte 28 is not allowed in a URL"},
        {"https://gateway.example.com/%zz", "`%` at byte 28 does not begin a percent-encoded byte"},
        {"https://gateway.example.com/#a#b", "unexpected `#` at byte 30"},
        {"https://gateway.example.com/[x]", "unexpected `[` at byte 28"},
        {"https://[::1/", "the IP address in brackets at byte 8 has no closing `]`"},
        {"https://[1.2.3]/", "invalid IP address in brackets"},
        {"https://", "empty host"},
        {"https://host:99999/", "invalid port number"},
        // Ports the parser would cut short, taking the rest for a path.
        {"https://host:8x/", "invalid port number"},
        {"https://host:80:90/", "invalid port number"},
        {"https://[::1]:x/", "invalid port number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base_url);
        auto stored = validate_cloud_base_url(c.base_url);
        ASSERT_FALSE(stored.ok());
        EXPECT_EQ(stored.error().message(), std::string("Cloud base URL is not a valid absolute URL (") + c.reason + ")");
    }
}

TEST(CloudConfig, DeviceTokenNeedsAtLeast43Bytes) {
    TempDir dir;
    write_text(dir.path / "cloud-device.json", cloud_file("https://g.example.com", std::string(42, 'x')));
    auto short_token = load_cloud_config(dir.path);
    ASSERT_FALSE(short_token.ok());
    EXPECT_EQ(short_token.error().message(), "Invalid cloud device configuration");

    write_text(dir.path / "cloud-device.json", cloud_file("https://g.example.com", std::string(43, 'x')));
    EXPECT_TRUE(load_cloud_config(dir.path).ok());
}

TEST(CloudConfig, FileAndRecordFailures) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no file at all
        std::string message;
    };
    const Case cases[] = {
        {"missing file", std::nullopt, "No such file or directory (os error 2)"},
        {"missing token", R"({"base_url": "https://g.example.com"})", "missing field `device_token`"},
        {"wrong type", R"({"base_url": 5, "device_token": "x"})",
         "invalid type: integer `5`, expected a string"},
        {"not a record", R"("text")", "invalid type: string \"text\", expected struct CloudConfig"},
        {"twice", R"({"base_url": "https://a.example.com", "base_url": "https://b.example.com", "device_token": "x"})",
         "duplicate field `base_url`"},
        {"nested too deep", R"({"base_url": )" + std::string(200, '[') + std::string(200, ']') + "}",
         "recursion limit exceeded at line 1 column 141"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.file) write_text(dir.path / "cloud-device.json", *c.file);
        auto config = load_cloud_config(dir.path);
        ASSERT_FALSE(config.ok());
        EXPECT_EQ(config.error().message(), c.message);
    }
}

// Opens the FIFO's other end once a reader waits on it, then closes it, so a
// reader that blocked in open gets an empty file instead of hanging the test.
class FifoFeeder {
public:
    explicit FifoFeeder(std::filesystem::path fifo)
        : thread_([this, fifo] {
              for (int i = 0; i < 500 && !stop_; ++i) {
                  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd >= 0) {
                      ::close(fd);
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~FifoFeeder() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Both configuration files are read only as regular files of at most 64 KiB,
// links followed; anything else is refused like a malformed file, at once.
TEST(ConfigFiles, OnlyASmallRegularFileIsRead) {
    const std::string cloud = cloud_file("https://g.example.com");
    const std::string google = R"({"installed": {"client_id": "1.apps.googleusercontent.com", "client_secret": ""}})";
    // A valid record padded with white space to `size` bytes.
    auto padded = [](std::string record, std::size_t size) { return record + std::string(size - record.size(), ' '); };
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&, const std::string&)> arrange;
        std::optional<std::string> message;  // "<file>" stands for the file's name; nullopt: accepted
    };
    const Case cases[] = {
        {"FIFO", [](const auto& path, const auto&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "<file> is not a regular file"},
        {"directory", [](const auto& path, const auto&) { std::filesystem::create_directory(path); },
         "<file> is not a regular file"},
        {"link to /dev/zero", [](const auto& path, const auto&) { std::filesystem::create_symlink("/dev/zero", path); },
         "<file> is not a regular file"},
        {"one byte too large", [&](const auto& path, const auto& record) {
             write_text(path, padded(record, kIntegrationFileLimit + 1));
         }, "<file> is larger than 64 KiB"},
        {"exactly the limit", [&](const auto& path, const auto& record) {
             write_text(path, padded(record, kIntegrationFileLimit));
         }, std::nullopt},
        {"link to a regular file", [](const auto& path, const auto& record) {
             write_text(path.parent_path() / "real.json", record);
             std::filesystem::create_symlink(path.parent_path() / "real.json", path);
         }, std::nullopt},
    };
    for (const auto& c : cases) {
        for (const auto& [file, record] : {std::pair{kCloudDeviceFile, cloud}, std::pair{kGoogleClientFile, google}}) {
            SCOPED_TRACE(std::string(c.name) + " " + file);
            TempDir dir;
            const std::filesystem::path path = dir.path / file;
            c.arrange(path, record);
            std::optional<FifoFeeder> feeder;
            if (std::filesystem::is_fifo(path)) feeder.emplace(path);
            auto load = [&]() -> Status {
                if (file == std::string(kCloudDeviceFile)) {
                    auto config = load_cloud_config(dir.path);
                    if (!config.ok()) return std::move(config).error();
                    return {};
                }
                auto client = load_google_client(dir.path);
                if (!client.ok()) return std::move(client).error();
                return {};
            };
            const Status loaded = load();
            feeder.reset();
            if (!c.message) {
                EXPECT_TRUE(loaded.ok()) << loaded.error().message();
                continue;
            }
            ASSERT_FALSE(loaded.ok());
            std::string expected = *c.message;
            expected.replace(0, 6, file);
            EXPECT_EQ(loaded.error().message(), expected);
        }
    }
}

TEST(CloudConfig, ExtraKeysIgnoredAndArrayFormRead) {
    TempDir dir;
    write_text(dir.path / "cloud-device.json",
               R"({"label": "mac", "base_url": "https://g.example.com/", "device_token": ")" + kToken43 + R"("})");
    auto config = load_cloud_config(dir.path);
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->base_url, "https://g.example.com");

    write_text(dir.path / "cloud-device.json", R"(["https://g.example.com", ")" + kToken43 + R"("])");
    config = load_cloud_config(dir.path);
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->device_token, kToken43);
}

TEST(GoogleClient, ClientIdSuffixAndRecordRules) {
    struct Case {
        std::string file;
        std::optional<std::string> message;  // nullopt: accepted
    };
    const Case cases[] = {
        {R"({"installed": {"client_id": "123-abc.apps.googleusercontent.com", "client_secret": "s"}})", std::nullopt},
        {R"({"installed": {"client_id": ".apps.googleusercontent.com", "client_secret": ""}, "web": 1})",
         std::nullopt},
        {R"({"installed": {"client_id": "123.APPS.googleusercontent.com", "client_secret": "s"}})",
         "Expected a Google desktop OAuth client"},
        {R"({"installed": {"client_id": "apps.googleusercontent.com", "client_secret": "s"}})",
         "Expected a Google desktop OAuth client"},
        {R"({"installed": {"client_id": "123.apps.googleusercontent.com.evil", "client_secret": "s"}})",
         "Expected a Google desktop OAuth client"},
        {R"({"installed": {"client_id": "123.apps.googleusercontent.com"}})", "missing field `client_secret`"},
        {R"({"web": {"client_id": "123.apps.googleusercontent.com", "client_secret": "s"}})",
         "missing field `installed`"},
        {R"({"installed": null})", "invalid type: null, expected struct GoogleClient"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        write_text(dir.path / "google-desktop-client.json", c.file);
        auto client = load_google_client(dir.path);
        if (!c.message) {
            EXPECT_TRUE(client.ok()) << client.error().message();
        } else {
            ASSERT_FALSE(client.ok());
            EXPECT_EQ(client.error().message(), *c.message);
        }
    }
}

TEST(GoogleClient, MissingFileGivesTheFileSystemsMessage) {
    TempDir dir;
    auto client = load_google_client(dir.path);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message(), "No such file or directory (os error 2)");
}

TEST(IntegrationState, FreshStateShowsInitialStatuses) {
    TempDir dir;
    write_text(dir.path / "cloud-device.json", cloud_file("https://g.example.com"));
    auto state = IntegrationState::create(dir.path);
    EXPECT_EQ(state->data_dir, dir.path);
    EXPECT_EQ(state->relay_status.value.dump(), R"({"approvals":[],"connected":false,"status":"not_configured"})");
    EXPECT_EQ(state->runtime_status.value.dump(), R"({"running":false,"status":"idle"})");
    EXPECT_FALSE(state->pending_sign_in.value.has_value());
}

}  // namespace
}  // namespace tavrinel
