#include "common/json_parse.hpp"

namespace tavrinel {

namespace {

// Thrown by the parser callback to stop the parse at the first level too deep.
struct NestingLimitReached {};

// Where the first bracket beyond `limit` levels stands. Strings are skipped
// with their escapes; brackets elsewhere are the only thing counted, which is
// exact for text that is well-formed up to that bracket.
std::size_t offset_beyond_limit(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > limit) return i;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return text.size();
}

}  // namespace

std::string nesting_limit_message(std::string_view text) {
    const std::size_t offset = offset_beyond_limit(text, kJsonNestingLimit);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "recursion limit exceeded at line " + std::to_string(line) + " column " +
           std::to_string(offset - line_start + 1);
}

std::string json_reader_message(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        const std::size_t close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

Result<Json> parse_json(std::string_view text) {
    // The callback sees each array or object as it opens, with the number of
    // levels around it: a level beyond the limit ends the parse there.
    auto guard = [](int depth, Json::parse_event_t event, Json&) {
        const bool opens = event == Json::parse_event_t::array_start || event == Json::parse_event_t::object_start;
        if (opens && static_cast<std::size_t>(depth) >= kJsonNestingLimit) throw NestingLimitReached{};
        return true;
    };
    try {
        return Json::parse(text, guard);
    } catch (const NestingLimitReached&) {
        return Error(nesting_limit_message(text));
    } catch (const Json::exception& e) {
        return Error(json_reader_message(e.what()));
    }
}

}  // namespace tavrinel
