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
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The characters RFC 3986 allows somewhere in a URI: unreserved, reserved and "%".
bool is_uri_char(char c) {
    return is_alpha(c) || is_digit(c) ||
           std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// One byte as a message shows it: `c` when printable, else its hexadecimal value.
std::string shown_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ') return "a space";
    if (u > 32 && u < 127) return std::string("`") + c + "`";
    static constexpr char kHex[] = "0123456789ABCDEF";
    return std::string("byte 0x") + kHex[u >> 4] + kHex[u & 0x0f];
}

// What is wrong with a text the URL parser refused, in words (the parser's own
// grammar errors, such as "mismatch" or "leftover", tell a reader nothing).
std::string url_fault(std::string_view text) {
    if (text.empty()) return "the text is empty";
    const auto at = [](std::size_t i) { return " at byte " + std::to_string(i); };
    std::size_t i = 0;
    if (is_alpha(text[0])) {
        while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                                   text[i] == '.'))
            ++i;
    }
    if (i == 0 || i >= text.size() || text[i] != ':') return "it does not begin with a scheme such as \"https:\"";
    const std::size_t rest = i + 1;
    for (std::size_t k = rest; k < text.size(); ++k) {
        if (!is_uri_char(text[k])) return shown_byte(text[k]) + at(k) + " is not allowed in a URL";
        if (text[k] == '%' && (k + 2 >= text.size() || !is_hex(text[k + 1]) || !is_hex(text[k + 2])))
            return "`%`" + at(k) + " does not begin a percent-encoded byte";
    }
    // The parts after the authority: "[" and "]" belong to a host, a second "#" to nothing.
    std::size_t authority_end = rest;
    if (text.substr(rest).starts_with("//")) {
        authority_end = text.find_first_of("/?#", rest + 2);
        if (authority_end == std::string_view::npos) authority_end = text.size();
    }
    const std::size_t fragment = text.find('#', authority_end);
    for (std::size_t k = authority_end; k < text.size(); ++k) {
        if (text[k] == '[' || text[k] == ']' || (text[k] == '#' && k != fragment))
            return "unexpected " + shown_byte(text[k]) + at(k);
    }
    if (authority_end == rest) return "it does not follow the URL syntax";

    // The authority: [userinfo "@"] host [":" port].
    std::size_t host = rest + 2;
    if (const std::size_t user_end = text.find('@', host); user_end < authority_end) host = user_end + 1;
    if (const std::size_t again = text.find('@', host); again < authority_end) return "unexpected `@`" + at(again);
    std::size_t host_end = host;
    if (host < authority_end && text[host] == '[') {
        const std::size_t close = text.find(']', host);
        if (close >= authority_end) return "the IP address in brackets" + at(host) + " has no closing `]`";
        host_end = close + 1;
        if (host_end < authority_end && text[host_end] != ':')
            return "unexpected " + shown_byte(text[host_end]) + at(host_end);
        if (const std::string_view port = text.substr(host_end, authority_end - host_end);
            !port.empty() && !port_in_range(port.substr(1)))
            return "invalid port number";
        return "invalid IP address in brackets";
    }
    for (host_end = host; host_end < authority_end && text[host_end] != ':'; ++host_end) {
        if (text[host_end] == '[' || text[host_end] == ']')
            return "unexpected " + shown_byte(text[host_end]) + at(host_end);
    }
    if (host_end < authority_end && !port_in_range(text.substr(host_end + 1, authority_end - host_end - 1)))
        return "invalid port number";
    return "it does not follow the URL syntax";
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
    if (!parsed) return not_a_url(url_fault(base_url));
    // The parser ends an authority at the first byte that cannot continue it
    // and takes the rest for a path, which then fails to begin with "/".
    if (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))
        return not_a_url(url_fault(base_url));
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
