// What the library's parser reports while it reads JSON text (its SAX events),
// passed on to a value builder: the builder gives `put` (a finished scalar),
// `open` (an empty array or object about to be filled), `close`, `key` and
// `depth` (how many arrays and objects are open), and may hide any event to see
// more of it (number_float has the number's text).
// The parse stops at the nesting limit before a level beyond it is built.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_parse.hpp"

namespace tavrinel {

template <class Builder>
class JsonEvents {
public:
    bool null() { return self().put(Json(nullptr)); }
    bool boolean(bool value) { return self().put(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return self().put(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return self().put(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string&) { return self().put(Json(value)); }
    bool string(std::string& value) { return self().put(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return self().put(Json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open_within_limit(Json::object()); }
    bool start_array(std::size_t) { return open_within_limit(Json::array()); }
    bool end_object() { return self().close(); }
    bool end_array() { return self().close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        error_ = error.what();
        return false;
    }

    // Parses exactly one JSON value surrounded by nothing but white space into
    // the builder; nullopt, or the reader's message (see parse_json).
    std::optional<std::string> build(std::string_view text) {
        bool ok = false;
        try {
            ok = Json::sax_parse(text.begin(), text.end(), &self(), Json::input_format_t::json, true);
        } catch (const std::exception& e) {
            return json_reader_message(e.what());
        }
        if (too_deep_) return nesting_limit_message(text);
        if (!ok) return json_reader_message(error_);
        return std::nullopt;
    }

private:
    Builder& self() { return static_cast<Builder&>(*this); }

    bool open_within_limit(Json empty) {
        if (self().depth() >= kJsonNestingLimit) {
            too_deep_ = true;
            return false;
        }
        return self().open(std::move(empty));
    }

    std::string error_;
    bool too_deep_ = false;
};

}  // namespace tavrinel
