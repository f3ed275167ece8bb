// MCP's JSON-RPC layer on one received text, as the stdio server and the HTTP
// endpoint take it: the bounded parse, the classifier (for a batch, on each
// element), and the answers written back. Input: any text; the seeds include
// nesting at, just past and far beyond the limit.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_parse.hpp"
#include "fuzz_support.hpp"
#include "mcp/jsonrpc.hpp"

namespace tavrinel {
namespace {

void check_message(const Json& value, const NumberTexts& numbers, const std::string& pointer) {
    const std::string* written_id = numbers.find(pointer + "/id");
    const jsonrpc::Message message = jsonrpc::classify(value, written_id);
    const Json id = Json::parse(message.id);
    fuzz::check(id.is_null() || id.is_string() || id.is_number(), "an id of a kind JSON-RPC does not allow");
    if (written_id && value.at("id").is_number_float() && message.id != "null") {
        fuzz::check(message.id == *written_id, "a number id was not kept as written");
    }
    switch (message.kind) {
        case jsonrpc::Kind::Request:
        case jsonrpc::Kind::Notification: {
            fuzz::check(value.is_object() && value.value("jsonrpc", Json()) == "2.0", "a call without version 2.0");
            fuzz::check(value.at("method").get<std::string>() == message.method, "the method was not kept");
            fuzz::check((message.kind == jsonrpc::Kind::Request) == value.contains("id"), "request and id disagree");
            fuzz::check(message.params.is_null() || message.params.is_object() || message.params.is_array(),
                        "unstructured params");
            break;
        }
        case jsonrpc::Kind::Response:
            fuzz::check(value.contains("id") && (value.contains("result") || value.contains("error")),
                        "a response without id and outcome");
            break;
        case jsonrpc::Kind::Invalid:
            break;
    }
    // The answers carry the id back, and every value converts to the ordered form and back.
    const std::string answer = jsonrpc::error_message(message.id, jsonrpc::kInvalidRequest, "Invalid Request");
    fuzz::check(Json::parse(answer).at("id") == id, "the id did not survive the answer");
    fuzz::check(Json::parse(compact(jsonrpc::to_ordered(value))) == Json::parse(compact(value)),
                "the ordered form is another value");
}

}  // namespace
}  // namespace tavrinel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrinel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    NumberTexts numbers;
    Result<Json> parsed = parse_json(text, &numbers);
    if (!parsed.ok()) return 0;
    if (parsed->is_array()) {
        for (std::size_t i = 0; i < parsed->size(); ++i) check_message((*parsed)[i], numbers, "/" + std::to_string(i));
    } else {
        check_message(*parsed, numbers, "");
    }
    return 0;
}
