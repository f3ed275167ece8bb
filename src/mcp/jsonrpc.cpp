/*
 * Sorts one parsed JSON-RPC value into request, notification, response or invalid, and writes
 * answers by splicing the id's JSON text into the message rather than storing the id as a value.
 * id_text chooses that text: for a floating-point id it takes the text the parser kept, so an id
 * written 1.10 comes back as 1.10, not 1.1. classify feeds id_text, and result_message and
 * error_message take its output; to_ordered converts generic values for the ordered writers.
 */
#include "mcp/jsonrpc.hpp"

namespace tavrinel::jsonrpc {
namespace {

// JSON-RPC 2.0 allows a string, a number or null as an id.
bool is_valid_id(const Json& id) { return id.is_string() || id.is_number() || id.is_null(); }

}  // namespace

// Strings, integers and null are exact when written compactly: id 7 gives "7", id "a" gives
// "\"a\"".
std::string id_text(const Json& id, const std::string* written) {
    if (written && id.is_number_float()) return *written;
    return compact(id);
}

Message classify(const Json& value, const std::string* written_id) {
    Message message;
    if (!value.is_object()) return message;
    auto version = value.find("jsonrpc");
    // A wrong or missing version makes the message Invalid, but a valid id is still kept so the
    // Invalid Request answer can echo it.
    if (version == value.end() || !version->is_string() || *version != "2.0") {
        if (auto id = value.find("id"); id != value.end() && is_valid_id(*id)) message.id = id_text(*id, written_id);
        return message;
    }
    auto id = value.find("id");
    bool has_id = id != value.end();
    // An id of any other type (object, array, boolean) leaves the id at "null" and the kind
    // Invalid.
    if (has_id && !is_valid_id(*id)) return message;
    if (has_id) message.id = id_text(*id, written_id);

    auto method = value.find("method");
    if (method != value.end()) {
        if (!method->is_string()) return message;
        if (auto params = value.find("params"); params != value.end()) {
            // Parameters are structured: an object or an array.
            if (!params->is_object() && !params->is_array()) return message;
            message.params = *params;
        }
        message.method = method->get<std::string>();
        message.kind = has_id ? Kind::Request : Kind::Notification;
        return message;
    }
    // Without a method, only an id together with result or error makes a Response; an id alone
    // stays Invalid.
    if (has_id && (value.contains("result") || value.contains("error"))) message.kind = Kind::Response;
    return message;
}

// The id is text already, so the message is written around it rather than
// built as one value: a value would hold the id's number as a double again.
std::string result_message(std::string_view id, const OrderedJson& result) {
    return std::string(R"({"jsonrpc":"2.0","id":)").append(id).append(R"(,"result":)").append(compact(result)) + "}";
}

std::string error_message(std::string_view id, int code, std::string_view text) {
    OrderedJson error = OrderedJson::object();
    error["code"] = code;
    error["message"] = std::string(text);
    return std::string(R"({"jsonrpc":"2.0","id":)").append(id).append(R"(,"error":)").append(compact(error)) + "}";
}

OrderedJson to_ordered(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            OrderedJson object = OrderedJson::object();
            for (const auto& [key, member] : value.items()) object[key] = to_ordered(member);
            return object;
        }
        case Json::value_t::array: {
            OrderedJson array = OrderedJson::array();
            for (const auto& element : value) array.push_back(to_ordered(element));
            return array;
        }
        case Json::value_t::string: return value.get_ref<const std::string&>();
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>();
        case Json::value_t::number_float: return value.get<double>();
        case Json::value_t::binary: return OrderedJson::binary(value.get_binary());
        // Null and the parser's discarded value both become null.
        case Json::value_t::null:
        case Json::value_t::discarded: break;
    }
    return nullptr;
}

}  // namespace tavrinel::jsonrpc
