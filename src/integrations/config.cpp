#include "integrations/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <variant>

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

// Closes the descriptor on every way out.
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// A refused file: the loader's message, and the fault in words that never
// quote the file, for the log.
struct Refusal {
    Error error;
    std::string log_reason;
};

Refusal refusal(Error error) {
    std::string reason = error.message();
    return Refusal{std::move(error), std::move(reason)};
}

// The JSON reader's message about the text or about a value can quote the
// file, and with it a credential; those about the record's own fields cannot.
std::string loggable_json_failure(const JsonTextFailure& failure) {
    if (failure.syntax) return "the file is not valid JSON";
    if (failure.message.starts_with("missing field ") || failure.message.starts_with("duplicate field "))
        return failure.message;
    if (failure.path.empty()) return "the file does not hold the record";
    return "the value at `" + failure.path + "` is not what the record expects";
}

template <class Record>
std::variant<Record, Refusal> decode_file(const std::filesystem::path& path) {
    auto bytes = read_integration_file(path);
    if (!bytes.ok()) return refusal(std::move(bytes).error());
    auto decoded = read_json_text<Record>(*bytes);
    if (auto* failure = std::get_if<JsonTextFailure>(&decoded)) {
        return Refusal{Error(failure->message), loggable_json_failure(*failure)};
    }
    return std::get<Record>(std::move(decoded));
}

}  // namespace

Result<std::string> read_integration_file(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    auto not_regular = [&name] { return Error(name + " is not a regular file"); };
    auto too_large = [&name] { return Error(name + " is larger than 64 KiB"); };
    // Looked at before opening, so no device is ever opened; checked again on
    // the descriptor, which is what is read. Opening without blocking keeps a
    // FIFO put in place meanwhile from holding the thread.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return Error::last_os();
    if (!S_ISREG(info.st_mode)) return not_regular();
    OpenFile file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) return Error::last_os();
    if (::fstat(file.fd, &info) != 0) return Error::last_os();
    if (!S_ISREG(info.st_mode)) return not_regular();
    if (static_cast<std::uintmax_t>(info.st_size) > kIntegrationFileLimit) return too_large();
    // One byte more than the limit tells a file that grew since from one that fits.
    std::string bytes(kIntegrationFileLimit + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kIntegrationFileLimit) return too_large();
    bytes.resize(got);
    return bytes;
}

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

CloudConfigCheck check_cloud_config(const std::filesystem::path& data_dir) {
    auto refused = [](Refusal r) { return CloudConfigCheck{std::move(r.error), std::move(r.log_reason)}; };
    auto decoded = decode_file<CloudConfig>(data_dir / kCloudDeviceFile);
    if (auto* failure = std::get_if<Refusal>(&decoded)) return refused(std::move(*failure));
    CloudConfig config = std::get<CloudConfig>(std::move(decoded));
    auto base_url = validate_cloud_base_url(config.base_url);
    if (!base_url.ok()) return refused(refusal(std::move(base_url).error()));
    if (config.device_token.size() < kMinDeviceTokenBytes) return refused(refusal(Error(kInvalidCloudConfig)));
    config.base_url = std::move(base_url).value();
    return CloudConfigCheck{std::move(config), {}};
}

Result<CloudConfig> load_cloud_config(const std::filesystem::path& data_dir) {
    return check_cloud_config(data_dir).config;
}

Result<GoogleClient> load_google_client(const std::filesystem::path& data_dir) {
    auto decoded = decode_file<GoogleFile>(data_dir / kGoogleClientFile);
    if (auto* failure = std::get_if<Refusal>(&decoded)) return std::move(failure->error);
    GoogleFile file = std::get<GoogleFile>(std::move(decoded));
    const std::string_view id = file.installed.client_id;
    const std::string_view suffix = kGoogleClientIdSuffix;
    if (id.size() < suffix.size() || id.substr(id.size() - suffix.size()) != suffix) return Error(kNotDesktopClient);
    return std::move(file.installed);
}

}  // namespace tavrinel
