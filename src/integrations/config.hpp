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

// The gateway base URL check on its own: the URL parser's message, or
// "Invalid cloud device configuration"; on success the stored form.
Result<std::string> validate_cloud_base_url(std::string_view base_url);

// cloud-device.json read, decoded and validated.
Result<CloudConfig> load_cloud_config(const std::filesystem::path& data_dir);
// google-desktop-client.json read and decoded; the client id must be an
// installed-application id.
Result<GoogleClient> load_google_client(const std::filesystem::path& data_dir);


}  // namespace tavrinel
