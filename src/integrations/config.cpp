#include "integrations/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "common/file_read.hpp"
#include "integrations/settings.hpp"

namespace tavrinel {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The WHATWG rules refuse a port above 65535; the RFC grammar does not.
bool port_in_range(std::string_view port) {
    if (port.empty()) return true;
    std::uint32_t value = 0;
    for (char c : port) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

template <class Record>
Result<Record> decode_file(const std::filesystem::path& path) {
    TVL_TRY(std::string bytes, read_file(path));
    auto decoded = read_json_text<Record>(bytes);
    if (auto* failure = std::get_if<JsonTextFailure>(&decoded)) return Error(failure->message);
    return std::get<Record>(std::move(decoded));
}

}  // namespace

JsonRecord<CloudConfig> CloudConfig::json_record() {
    return JsonRecord<CloudConfig>("CloudConfig")
        .field("base_url", &CloudConfig::base_url)
        .field("device_token", &CloudConfig::device_token);
}

JsonRecord<GoogleClient> GoogleClient::json_record() {
    return JsonRecord<GoogleClient>("GoogleClient")
        .field("client_id", &GoogleClient::client_id)
        .field("client_secret", &GoogleClient::client_secret);
}

JsonRecord<GoogleFile> GoogleFile::json_record() {
    return JsonRecord<GoogleFile>("GoogleFile").field("installed", &GoogleFile::installed);
}

Result<std::string> validate_cloud_base_url(std::string_view base_url) {
    auto not_a_url = [](const std::string& reason) {
        return Error("Cloud base URL is not a valid absolute URL (" + reason + ")");
    };
    auto parsed = boost::urls::parse_uri(base_url);
    if (!parsed) return not_a_url(parsed.error().message());
    boost::urls::url url(*parsed);
    if (!url.has_authority() || url.encoded_host().empty()) return not_a_url("empty host");
    if (!port_in_range(url.port())) return not_a_url("invalid port number");
    // Compare what a WHATWG parser would hold: lower-case scheme and host,
    // dot segments resolved, an empty path written as "/".
    url.normalize();

    const std::string scheme = lower(url.scheme());
    const std::string host = lower(url.host());
    const bool secure = scheme == "https";
    const bool local_plain = scheme == "http" && (host == "127.0.0.1" || host == "localhost");
    if (!secure && !local_plain) return Error(kInvalidCloudConfig);
    if (!url.user().empty() || !url.password().empty()) return Error(kInvalidCloudConfig);
    if (url.has_query() || url.has_fragment()) return Error(kInvalidCloudConfig);
    const std::string_view path = url.encoded_path();
    if (!(path.empty() || path == "/")) return Error(kInvalidCloudConfig);

    std::string stored(base_url);
    while (!stored.empty() && stored.back() == '/') stored.pop_back();
    return stored;
}

Result<CloudConfig> load_cloud_config(const std::filesystem::path& data_dir) {
    TVL_TRY(CloudConfig config, decode_file<CloudConfig>(data_dir / kCloudDeviceFile));
    TVL_TRY(std::string base_url, validate_cloud_base_url(config.base_url));
    if (config.device_token.size() < kMinDeviceTokenBytes) return Error(kInvalidCloudConfig);
    config.base_url = std::move(base_url);
    return config;
}

Result<GoogleClient> load_google_client(const std::filesystem::path& data_dir) {
    TVL_TRY(GoogleFile file, decode_file<GoogleFile>(data_dir / kGoogleClientFile));
    const std::string_view id = file.installed.client_id;
    const std::string_view suffix = kGoogleClientIdSuffix;
    if (id.size() < suffix.size() || id.substr(id.size() - suffix.size()) != suffix) return Error(kNotDesktopClient);
    return std::move(file.installed);
}

}  // namespace tavrinel
