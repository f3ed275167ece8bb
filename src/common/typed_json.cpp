#include "common/typed_json.hpp"

#include "common/json_builder.hpp"
#include "common/json_parse.hpp"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <deque>
#include <limits>

namespace tavrinel {

namespace {

// Shortest text that reads back as the same double, in plain decimal
// notation and always with a decimal point ("3.0", "0.1", "1000000.0").
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// A string as the messages quote it: double quotes, with quotes, backslashes
// and control characters escaped.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escape[12];
                    std::snprintf(escape, sizeof escape, "\\u{%x}", c);
                    out += escape;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

constexpr std::string_view kI64 = "i64";
constexpr std::string_view kU64 = "u64";

}  // namespace

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
        case Json::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "unknown";
    }
}

std::string invalid_type_message(const Json& found, std::string_view expected) {
    return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

namespace {

void path_segments(const JsonPathLink* link, std::vector<std::string>& segments, std::vector<bool>* is_index) {
    std::vector<const JsonPathLink*> chain;
    for (; link != nullptr; link = link->parent) chain.push_back(link);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const JsonPathLink* step = *it;
        segments.push_back(step->is_index ? std::to_string(step->index) : std::string(step->key));
        if (is_index) is_index->push_back(step->is_index);
    }
}

}  // namespace

Error JsonCursor::fail(std::string message) const {
    session_->failure_path.clear();
    session_->failure_path_is_index.clear();
    path_segments(link_, session_->failure_path, &session_->failure_path_is_index);
    return Error(std::move(message));
}

const std::vector<std::string>* JsonCursor::duplicate_keys() const {
    if (session_->duplicates == nullptr || session_->duplicates->empty()) return nullptr;
    std::vector<std::string> path;
    path_segments(link_, path, nullptr);
    return session_->duplicates->find(path);
}

DuplicateKeys::Node DuplicateKeys::child(Node parent, std::string_view segment) {
    auto& children = nodes_[parent].children;
    if (auto found = children.find(segment); found != children.end()) return found->second;
    const Node node = nodes_.size();
    children.emplace(std::string(segment), node);
    nodes_.emplace_back();
    return node;
}

const std::vector<std::string>* DuplicateKeys::find(const std::vector<std::string>& path) const {
    Node node = kRoot;
    for (const std::string& segment : path) {
        const auto& children = nodes_[node].children;
        auto found = children.find(segment);
        if (found == children.end()) return nullptr;
        node = found->second;
    }
    return nodes_[node].keys.empty() ? nullptr : &nodes_[node].keys;
}

Result<std::string> JsonReadable<std::string>::read(const JsonCursor& at) {
    if (!at.value().is_string()) return at.fail(invalid_type_message(at.value(), "a string"));
    return at.value().get<std::string>();
}

Result<bool> JsonReadable<bool>::read(const JsonCursor& at) {
    if (!at.value().is_boolean()) return at.fail(invalid_type_message(at.value(), "a boolean"));
    return at.value().get<bool>();
}

Result<std::uint64_t> JsonReadable<std::uint64_t>::read(const JsonCursor& at) {
    const Json& value = at.value();
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        std::int64_t number = value.get<std::int64_t>();
        if (number >= 0) return static_cast<std::uint64_t>(number);
        return at.fail("invalid value: integer `" + std::to_string(number) + "`, expected " + std::string(kU64));
    }
    return at.fail(invalid_type_message(value, kU64));
}

Result<std::int64_t> JsonReadable<std::int64_t>::read(const JsonCursor& at) {
    const Json& value = at.value();
    if (value.is_number_unsigned()) {
        std::uint64_t number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(number);
        return at.fail("invalid value: integer `" + std::to_string(number) + "`, expected " + std::string(kI64));
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return at.fail(invalid_type_message(value, kI64));
}

Result<double> JsonReadable<double>::read(const JsonCursor& at) {
    if (!at.value().is_number()) return at.fail(invalid_type_message(at.value(), "f64"));
    return at.value().get<double>();
}

Result<float> JsonReadable<float>::read(const JsonCursor& at) {
    if (!at.value().is_number()) return at.fail(invalid_type_message(at.value(), "f32"));
    const Json& value = at.value();
    // Integers convert straight to the nearest float, not through a rounded double.
    if (value.is_number_unsigned()) return static_cast<float>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<float>(value.get<std::int64_t>());
    return static_cast<float>(value.get<double>());
}

std::string JsonTextFailure::with_path() const { return path.empty() ? message : path + ": " + message; }

std::string json_path_text(const JsonReadSession& session) {
    std::string text;
    for (std::size_t i = 0; i < session.failure_path.size(); ++i) {
        if (session.failure_path_is_index[i]) {
            text += "[" + session.failure_path[i] + "]";
        } else {
            if (!text.empty()) text += '.';
            text += session.failure_path[i];
        }
    }
    return text;
}

namespace {

// Builds the value like the library's own DOM parser, but keeps the first of
// repeated keys and notes each repetition with the object's path, and stops at
// the nesting limit. Its work is linear in the text: the open arrays and
// objects form the one path stack, each holding only its own segment, and an
// object's path is walked only when it turns out to hold a repeated key.
class DocumentBuilder : public JsonEvents<DocumentBuilder> {
public:
    explicit DocumentBuilder(JsonDocument& document) : document_(document) {}

    bool key(std::string& key) {
        Frame& frame = stack_.back();
        frame.key = key;
        frame.discard_next = frame.value->contains(key);
        if (frame.discard_next && !frame.discarded) document_.duplicates.add(node_of_top(), key);
        return true;
    }

private:
    friend JsonEvents<DocumentBuilder>;

    static constexpr std::size_t kNoNode = static_cast<std::size_t>(-1);

    struct Frame {
        Json* value;
        std::string segment;  // this value's key or index in its parent; empty at the root
        bool discarded;       // inside the value of a repeated key, which is parsed and dropped
        std::string key;
        bool discard_next = false;
        DuplicateKeys::Node node = kNoNode;  // its place among the duplicates, once it has one
    };

    // Where the next value goes and whether it is dropped; `segment`, when
    // asked for, gets the value's key or index in its parent.
    Json* slot(std::string* segment, bool& discarded) {
        if (stack_.empty()) {
            discarded = false;
            return &document_.value;
        }
        Frame& parent = stack_.back();
        if (parent.value->is_array()) {
            if (segment) *segment = std::to_string(parent.value->size());
            discarded = parent.discarded;
            parent.value->push_back(Json());
            return &parent.value->back();
        }
        if (segment) *segment = parent.key;
        discarded = parent.discarded || parent.discard_next;
        if (parent.discard_next) {
            discards_.emplace_back();
            return &discards_.back();
        }
        return &(*parent.value)[parent.key];
    }

    bool put(Json value) {
        bool discarded = false;
        *slot(nullptr, discarded) = std::move(value);
        return true;
    }

    std::size_t depth() const { return stack_.size(); }

    bool open(Json empty) {
        std::string segment;
        bool discarded = false;
        Json* target = slot(&segment, discarded);
        *target = std::move(empty);
        stack_.push_back(Frame{target, std::move(segment), discarded, {}, false, kNoNode});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    // The duplicates node of the innermost open object, adding the nodes of
    // its path that are still missing (each frame gets one at most once).
    DuplicateKeys::Node node_of_top() {
        std::size_t known = stack_.size();
        while (known > 0 && stack_[known - 1].node == kNoNode) --known;
        for (std::size_t i = known; i < stack_.size(); ++i) {
            stack_[i].node = i == 0 ? DuplicateKeys::kRoot
                                    : document_.duplicates.child(stack_[i - 1].node, stack_[i].segment);
        }
        return stack_.back().node;
    }

    JsonDocument& document_;
    std::vector<Frame> stack_;
    std::deque<Json> discards_;  // deque: earlier slots stay where they are
};

}  // namespace

std::variant<JsonDocument, JsonTextFailure> parse_json_document(std::string_view text) {
    JsonDocument document;
    DocumentBuilder builder(document);
    if (std::optional<std::string> failure = builder.build(text)) return JsonTextFailure{true, {}, std::move(*failure)};
    return document;
}

}  // namespace tavrinel
