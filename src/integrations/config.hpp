// The data-directory files that switch the integrations on: cloud-device.json
// (the cloud gateway) and google-desktop-client.json (Google sign-in). Neither
// is cached: every use reads the file anew.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/typed_json.hpp"

namespace tavrinel {

inline constexpr const char* kCloudDeviceFile = "cloud-device.json";
inline constexpr const char* kGoogleClientFile = "google-desktop-client.json";
inline constexpr const char* kAccountFile = "account.json";

inline constexpr const char* kInvalidCloudConfig = "Invalid cloud device configuration";
inline constexpr const char* kNotDesktopClient = "Expected a Google desktop OAuth client";
inline constexpr std::size_t kMinDeviceTokenBytes = 43;
// These files hold a few hundred bytes; anything past this is not one of them.
inline constexpr std::size_t kIntegrationFileLimit = 64 * 1024;

struct CloudConfig {
    // As the file writes it, without its trailing "/" characters; paths such as
    // "/device/poll" are appended to it.
    std::string base_url;
    std::string device_token;

    static JsonRecord<CloudConfig> json_record();
};

struct GoogleClient {
    std::string client_id;
    std::string client_secret;

    static JsonRecord<GoogleClient> json_record();
};

struct GoogleFile {
    GoogleClient installed;

    static JsonRecord<GoogleFile> json_record();
};

// The bytes of one of the integrations' small data-directory files. Only a
// regular file (links followed) of at most kIntegrationFileLimit bytes is
// read: a FIFO would block the reader, a device could be endless. Otherwise
// the file system's message, "<name> is not a regular file" or "<name> is
// larger than 64 KiB".
Result<std::string> read_integration_file(const std::filesystem::path& path);

// The gateway base URL check on its own: the URL parser's message, or
// "Invalid cloud device configuration"; on success the stored form.
Result<std::string> validate_cloud_base_url(std::string_view base_url);

// cloud-device.json read, decoded and validated.
Result<CloudConfig> load_cloud_config(const std::filesystem::path& data_dir);

// The same, for a caller that tells why the file was refused: besides the
// loader's message, the fault in words fit for the log (a JSON reader's
// message can quote the file, and with it the device token; these never do).
struct CloudConfigCheck {
    Result<CloudConfig> config;
    std::string log_reason;  // empty when the configuration is usable
};
CloudConfigCheck check_cloud_config(const std::filesystem::path& data_dir);

// google-desktop-client.json read and decoded; the client id must be an
// installed-application id.
Result<GoogleClient> load_google_client(const std::filesystem::path& data_dir);

}  // namespace tavrinel
