/*
 * Builds error chains and renders them as text. context puts the current message in front of the
 * existing causes, and the os helpers turn an errno value into text. printout lays the chain out
 * with the causes indented, and numbered when there are several.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstring>
#include <sstream>

namespace tavrinel {

Error Error::context(std::string outer) const {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    // The old message becomes cause 0, so causes stay outermost first; wrapping "b" (causes ["c"])
    // with "a" gives "a" with causes ["b", "c"].
    causes.push_back(message_);
    causes.insert(causes.end(), causes_.begin(), causes_.end());
    return Error(std::move(outer), std::move(causes));
}

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the message pointer (which may not be buf).
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Error Error::os(int errnum) { return Error(os_error_text(errnum)); }

Error Error::last_os() { return os(errno); }

namespace {

// Writes `text` with every continuation line indented by `indent` spaces.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
    for (char c : text) {
        out.push_back(c);
        // A trailing line feed in a cause also gets the indent spaces after it.
        if (c == '\n') out.append(indent, ' ');
    }
}

}  // namespace

std::string Error::printout() const {
    std::string out = "Error: " + message_ + "\n";
    if (causes_.empty()) return out;
    out += "\nCaused by:\n";
    // A lone cause is indented four spaces and left unnumbered.
    if (causes_.size() == 1) {
        out += "    ";
        append_indented(out, causes_.front(), 4);
        out += "\n";
        return out;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        std::string number = std::to_string(i);
        // Numbers are right-aligned in five columns, so "0: " ends at column 7, matching the
        // 7-space indent of continuation lines.
        out.append(number.size() < 5 ? 5 - number.size() : 0, ' ');
        out += number + ": ";
        append_indented(out, causes_[i], 7);
        out += "\n";
    }
    return out;
}

}  // namespace tavrinel
