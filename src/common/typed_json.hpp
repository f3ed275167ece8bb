// Typed reading of JSON into records: a record declares its fields once (key,
// member, whether it may be absent) and is read from a JSON object or from a
// JSON array holding the field values in declaration order. Failures carry the
// reader's messages ("missing field `query`", "invalid type: null, expected a
// string", "invalid length 6, expected struct Extracted with 7 elements",
// "duplicate field `query`") and the path of the member that failed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tavrinel {

// Objects of a parsed text that held a key more than once, with the repeated
// keys: a tree of the path segments (member keys and decimal array indices)
// from the root down to each such object, so that noting one costs no more
// than its own key, however deep the object lies.
class DuplicateKeys {
public:
    using Node = std::size_t;
    static constexpr Node kRoot = 0;

    bool empty() const { return count_ == 0; }
    // The node below `parent` for one more path segment, added when missing.
    Node child(Node parent, std::string_view segment);
    void add(Node object, std::string key) {
        nodes_[object].keys.push_back(std::move(key));
        ++count_;
    }
    // The repeated keys of the object at the path, or null when it had none.
    const std::vector<std::string>* find(const std::vector<std::string>& path) const;

private:
    struct Entry {
        std::map<std::string, Node, std::less<>> children;
        std::vector<std::string> keys;
    };
    std::vector<Entry> nodes_ = std::vector<Entry>(1);
    std::size_t count_ = 0;  // repeated keys noted
};

// One step of the path from the root to the value being read.
struct JsonPathLink {
    const JsonPathLink* parent = nullptr;
    std::string_view key;
    std::size_t index = 0;
    bool is_index = false;
};

// The state of one reading: where duplicates are and where the failure happened.
struct JsonReadSession {
    const DuplicateKeys* duplicates = nullptr;
    std::vector<std::string> failure_path;  // segments; array indices in decimal
    std::vector<bool> failure_path_is_index;
};

// A value being read, with its place in the document.
class JsonCursor {
public:
    JsonCursor(const Json& value, JsonReadSession& session, const JsonPathLink* link = nullptr)
        : value_(&value), session_(&session), link_(link) {}

    const Json& value() const { return *value_; }
    JsonReadSession& session() const { return *session_; }
    const JsonPathLink* link() const { return link_; }

    // Records this value's path as where the reading failed and returns the error.
    Error fail(std::string message) const;
    // The keys of this object that the text held more than once.
    const std::vector<std::string>* duplicate_keys() const;

private:
    const Json* value_;
    JsonReadSession* session_;
    const JsonPathLink* link_;
};

// How the reader's messages show a value that was found: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe_json_value(const Json& value);
// "invalid type: <found>, expected <expected>".
std::string invalid_type_message(const Json& found, std::string_view expected);

template <class V, class = void>
struct JsonReadable;  // specialised below: static Result<V> read(const JsonCursor&)

template <class T>
class JsonRecord;

namespace typed_json_detail {
template <class T, class = void>
struct HasRecord : std::false_type {};
template <class T>
struct HasRecord<T, std::void_t<decltype(T::json_record())>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace typed_json_detail

template <>
struct JsonReadable<std::string> {
    static Result<std::string> read(const JsonCursor& at);
};
template <>
struct JsonReadable<bool> {
    static Result<bool> read(const JsonCursor& at);
};
template <>
struct JsonReadable<std::uint64_t> {
    static Result<std::uint64_t> read(const JsonCursor& at);
};
template <>
struct JsonReadable<std::int64_t> {
    static Result<std::int64_t> read(const JsonCursor& at);
};
template <>
struct JsonReadable<double> {
    static Result<double> read(const JsonCursor& at);
};
// Any number, rounded to the nearest single-precision value (beyond its range: infinite).
template <>
struct JsonReadable<float> {
    static Result<float> read(const JsonCursor& at);
};
// An arbitrary JSON value, taken as it is.
template <>
struct JsonReadable<Json> {
    static Result<Json> read(const JsonCursor& at) { return at.value(); }
};

// null is none; anything else is read as V.
template <class V>
struct JsonReadable<std::optional<V>> {
    static Result<std::optional<V>> read(const JsonCursor& at) {
        if (at.value().is_null()) return std::optional<V>();
        TVL_TRY(V value, JsonReadable<V>::read(at));
        return std::optional<V>(std::move(value));
    }
};

// A JSON array, read element by element; the first failing element ends the reading.
template <class V>
struct JsonReadable<std::vector<V>> {
    static Result<std::vector<V>> read(const JsonCursor& at) {
        const Json& value = at.value();
        if (!value.is_array()) return at.fail(invalid_type_message(value, "a sequence"));
        std::vector<V> out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            JsonPathLink link{at.link(), {}, i, true};
            TVL_TRY(V element, JsonReadable<V>::read(JsonCursor(value[i], at.session(), &link)));
            out.push_back(std::move(element));
        }
        return out;
    }
};

// A record type declares `static JsonRecord<T> json_record();`.
template <class T>
struct JsonReadable<T, std::enable_if_t<typed_json_detail::HasRecord<T>::value>> {
    static Result<T> read(const JsonCursor& at) { return T::json_record().read(at); }
};

template <class T>
class JsonRecord {
public:
    // `name` as the messages show it: "Search" gives "struct Search".
    explicit JsonRecord(std::string name) : name_(std::move(name)) {}

    // A field that must be present; a std::optional member may be absent from
    // the object form (none), but needs its place (null) in the array form.
    template <class M>
    JsonRecord&& field(std::string key, M T::*member) && {
        Presence presence = typed_json_detail::IsOptional<M>::value ? Presence::NoneWhenAbsent : Presence::Required;
        fields_.push_back(FieldSpec{std::move(key), presence, reader(member), {}});
        return std::move(*this);
    }
    // A field that takes `fallback` when absent, from either form.
    template <class M>
    JsonRecord&& field_or(std::string key, M T::*member, M fallback) && {
        fields_.push_back(FieldSpec{std::move(key), Presence::Defaulted, reader(member),
                                    [member, fallback](T& record) { record.*member = fallback; }});
        return std::move(*this);
    }

    Result<T> read(const JsonCursor& at) const {
        const Json& value = at.value();
        if (value.is_object()) return read_object(at);
        if (value.is_array()) return read_array(at);
        return at.fail(invalid_type_message(value, "struct " + name_));
    }

private:
    enum class Presence { Required, NoneWhenAbsent, Defaulted };
    struct FieldSpec {
        std::string key;
        Presence presence;
        std::function<Status(const JsonCursor&, T&)> read;
        std::function<void(T&)> set_default;
    };

    template <class M>
    static std::function<Status(const JsonCursor&, T&)> reader(M T::*member) {
        return [member](const JsonCursor& at, T& record) -> Status {
            TVL_TRY(M value, JsonReadable<M>::read(at));
            record.*member = std::move(value);
            return {};
        };
    }

    // Members in ascending key order; keys that are no field are skipped.
    Result<T> read_object(const JsonCursor& at) const {
        T record{};
        std::vector<bool> seen(fields_.size(), false);
        const std::vector<std::string>* repeated = at.duplicate_keys();
        for (const auto& [key, member] : at.value().items()) {
            std::size_t index = find(key);
            if (index == fields_.size()) continue;
            JsonPathLink link{at.link(), key, 0, false};
            TVL_TRY_VOID(fields_[index].read(JsonCursor(member, at.session(), &link), record));
            seen[index] = true;
            if (repeated && std::find(repeated->begin(), repeated->end(), key) != repeated->end())
                return at.fail("duplicate field `" + key + "`");
        }
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (seen[i]) continue;
            switch (fields_[i].presence) {
                case Presence::Required: return at.fail("missing field `" + fields_[i].key + "`");
                case Presence::NoneWhenAbsent: break;  // the member already holds none
                case Presence::Defaulted: fields_[i].set_default(record); break;
            }
        }
        return record;
    }

    // Field values in declaration order; only defaulted fields may be left off the end.
    Result<T> read_array(const JsonCursor& at) const {
        T record{};
        const Json& value = at.value();
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (i >= value.size()) {
                if (fields_[i].presence != Presence::Defaulted)
                    return at.fail("invalid length " + std::to_string(value.size()) + ", expected struct " + name_ +
                                   " with " + std::to_string(fields_.size()) + " elements");
                fields_[i].set_default(record);
                continue;
            }
            JsonPathLink link{at.link(), {}, i, true};
            TVL_TRY_VOID(fields_[i].read(JsonCursor(value[i], at.session(), &link), record));
        }
        if (value.size() > fields_.size())
            return at.fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
        return record;
    }

    std::size_t find(const std::string& key) const {
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i].key == key) return i;
        return fields_.size();
    }

    std::string name_;
    std::vector<FieldSpec> fields_;
};

// Reads a JSON value as V; the error is the reader's bare message.
template <class V>
Result<V> read_json(const Json& value) {
    JsonReadSession session;
    return JsonReadable<V>::read(JsonCursor(value, session));
}

// A failure of reading JSON text: either the text is not one JSON value
// (`syntax`), or the JSON does not fit the record (`path` says where).
struct JsonTextFailure {
    bool syntax = false;
    std::string path;  // "" at the root, else like "installed.client_id" or "vector[3]"
    std::string message;
    // "<path>: <message>", or the message alone at the root.
    std::string with_path() const;
};

// A JSON document parsed from text, keeping what plain parsing forgets: which
// object keys occurred twice (the first occurrence is the value kept).
struct JsonDocument {
    Json value;
    DuplicateKeys duplicates;
};
// Parses exactly one JSON value surrounded by nothing but white space, under
// the nesting limit of common/json_parse.hpp (deeper text is a syntax failure).
std::variant<JsonDocument, JsonTextFailure> parse_json_document(std::string_view text);
// The path of a session's failure as text.
std::string json_path_text(const JsonReadSession& session);

template <class V>
std::variant<V, JsonTextFailure> read_json_text(std::string_view text) {
    auto parsed = parse_json_document(text);
    if (auto* failure = std::get_if<JsonTextFailure>(&parsed)) return std::move(*failure);
    const JsonDocument& document = std::get<JsonDocument>(parsed);
    JsonReadSession session;
    session.duplicates = &document.duplicates;
    Result<V> result = JsonReadable<V>::read(JsonCursor(document.value, session));
    if (result.ok()) return std::move(result).value();
    return JsonTextFailure{false, json_path_text(session), result.error().message()};
}

}  // namespace tavrinel
