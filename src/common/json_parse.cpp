#include "common/json_parse.hpp"

#include <optional>
#include <vector>

#include "common/json_builder.hpp"

namespace tavrinel {

namespace {

// Builds the value as the library's own builder does (a repeated key keeps its
// last value), keeping the text of the floating-point numbers `texts` asks for.
class ValueBuilder : public JsonEvents<ValueBuilder> {
public:
    ValueBuilder(Json& root, NumberTexts* texts) : root_(root), texts_(texts) {}

    bool number_float(Json::number_float_t value, const std::string& text) {
        if (texts_ && !stack_.empty() && stack_.size() <= texts_->levels) texts_->by_pointer[pointer_here()] = text;
        return put(Json(value));
    }

    bool key(std::string& key) {
        stack_.back().key = key;
        // A repeated key replaces the value, and with it any text kept for it.
        if (texts_ && stack_.size() <= texts_->levels) texts_->by_pointer.erase(pointer_here());
        return true;
    }

private:
    friend JsonEvents<ValueBuilder>;

    struct Frame {
        Json* value;
        std::string key;  // objects: the key whose value comes next
    };

    std::size_t depth() const { return stack_.size(); }

    // Where the next value goes.
    Json* slot() {
        if (stack_.empty()) return &root_;
        Json& parent = *stack_.back().value;
        if (parent.is_array()) {
            parent.push_back(Json());
            return &parent.back();
        }
        return &parent[stack_.back().key];
    }

    bool put(Json value) {
        *slot() = std::move(value);
        return true;
    }

    bool open(Json empty) {
        Json* target = slot();
        *target = std::move(empty);
        stack_.push_back(Frame{target, {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    // The JSON pointer of the value that comes next.
    std::string pointer_here() const {
        std::string pointer;
        for (std::size_t i = 0; i < stack_.size(); ++i) {
            const Json& container = *stack_[i].value;
            pointer.push_back('/');
            if (container.is_object()) {
                for (char c : stack_[i].key) {
                    if (c == '~') pointer += "~0";
                    else if (c == '/') pointer += "~1";
                    else pointer.push_back(c);
                }
            } else {
                // An enclosing array's open element is its last; the next value of the innermost one is new.
                const bool innermost = i + 1 == stack_.size();
                pointer += std::to_string(innermost ? container.size() : container.size() - 1);
            }
        }
        return pointer;
    }

    Json& root_;
    NumberTexts* texts_;
    std::vector<Frame> stack_;
};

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

const std::string* NumberTexts::find(const std::string& pointer) const {
    auto found = by_pointer.find(pointer);
    return found == by_pointer.end() ? nullptr : &found->second;
}

Result<Json> parse_json(std::string_view text, NumberTexts* number_texts) {
    Json value;
    ValueBuilder builder(value, number_texts);
    if (std::optional<std::string> failure = builder.build(text)) return Error(std::move(*failure));
    return value;
}

}  // namespace tavrinel
