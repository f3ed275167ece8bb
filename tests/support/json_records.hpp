// Records shaped like the engine's own (a search request, an extracted item,
// a Google client file), with every field kind the typed JSON reader offers:
// what its tests and its fuzz target read text into.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/typed_json.hpp"

namespace tavrinel::test_support {

// Every member is registered through `field`. Between them they cover a string, a 64-bit integer,
// optional floating values, an optional string and a vector of floats.
struct Item {
    std::string kind;
    std::string text;
    std::optional<std::int64_t> page;
    std::optional<double> start;
    std::optional<double> end;
    std::optional<std::string> artifact;
    std::vector<float> vector;

    // The record is built under the name "Extracted". Its keys match the member names one for one.
    static JsonRecord<Item> json_record() {
        return JsonRecord<Item>("Extracted")
            .field("kind", &Item::kind)
            .field("text", &Item::text)
            .field("page", &Item::page)
            .field("start", &Item::start)
            .field("end", &Item::end)
            .field("artifact", &Item::artifact)
            .field("vector", &Item::vector);
    }
};

struct Query {
    std::string query;
    std::optional<std::string> source_id;
    std::optional<std::string> kind;
    bool keyword_only = false;
    std::uint64_t limit = 0;

    // Each `field_or` gives a fallback value. The one for `limit` is 12, while the member
    // initializer is 0, so a read can tell the two apart.
    static JsonRecord<Query> json_record() {
        return JsonRecord<Query>("Search")
            .field("query", &Query::query)
            .field_or("source_id", &Query::source_id, std::optional<std::string>())
            .field_or("kind", &Query::kind, std::optional<std::string>())
            .field_or("keyword_only", &Query::keyword_only, false)
            .field_or("limit", &Query::limit, std::uint64_t{12});
    }
};

struct Client {
    std::string client_id;
    std::string client_secret;
    static JsonRecord<Client> json_record() {
        return JsonRecord<Client>("GoogleClient")
            .field("client_id", &Client::client_id)
            .field("client_secret", &Client::client_secret);
    }
};

// Reading this exercises a record held inside a record, under the key "installed".
struct ClientFile {
    Client installed;
    static JsonRecord<ClientFile> json_record() {
        return JsonRecord<ClientFile>("GoogleFile").field("installed", &ClientFile::installed);
    }
};

}  // namespace tavrinel::test_support
