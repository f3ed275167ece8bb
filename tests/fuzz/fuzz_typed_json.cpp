// The JSON text readers: the typed reader's document builder against the
// plain parse (the same verdict, the same message, the same value wherever
// no key repeats), the nesting limit on both, and typed reading into records
// shaped like the engine's own. Input: any text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_parse.hpp"
#include "common/typed_json.hpp"
#include "fuzz_support.hpp"
#include "json_records.hpp"

namespace tavrinel {
namespace {

using test_support::ClientFile;
using test_support::Item;
using test_support::Query;

// Reads `text` as `Record`. When the document parse refused the text, the typed read must refuse
// it as syntax with exactly that message. Otherwise any failure must be a data failure, not
// syntax, and carry a message. A successful read is not checked further.
template <class Record>
void read_as(std::string_view text, const std::optional<std::string>& syntax_error) {
    auto read = read_json_text<Record>(text);
    const auto* failure = std::get_if<JsonTextFailure>(&read);
    if (syntax_error) {
        fuzz::check(failure && failure->syntax && failure->message == *syntax_error,
                    "a typed read saw other syntax than the document parse");
        return;
    }
    if (failure) {
        fuzz::check(!failure->syntax, "well-formed text failed as syntax", failure->message);
        fuzz::check(!failure->message.empty(), "a data failure without a message");
    }
}

}  // namespace
}  // namespace tavrinel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrinel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Both parsers see the same text. Their verdicts are compared first, and the syntax message is
    // kept for the typed reads below.
    auto document = parse_json_document(text);
    auto plain = parse_json(text);
    std::optional<std::string> syntax_error;
    // Only a syntax error may fail the document parse. The plain parse must then refuse too, with
    // the identical message.
    if (auto* failure = std::get_if<JsonTextFailure>(&document)) {
        fuzz::check(failure->syntax, "a document parse failed without a syntax error");
        fuzz::check(!plain.ok(), "only the document parse refused the text", failure->message);
        fuzz::check(plain.error().message() == failure->message, "the two parsers disagree on the message",
                    failure->message + " / " + plain.error().message());
        syntax_error = failure->message;
    } else {
        fuzz::check(plain.ok(), "only the plain parse refused the text", plain.ok() ? "" : plain.error().message());
        const JsonDocument& parsed = std::get<JsonDocument>(document);
        // Values are compared only when the document parse recorded no repeated key.
        if (parsed.duplicates.empty()) fuzz::check(parsed.value == *plain, "the two parsers built different values");
    }
    // This must hold for any input, nested or not.
    fuzz::check(nesting_limit_message(text).starts_with("recursion limit exceeded at line "), "bad limit message");

    // Four shapes: flat records with optional and defaulted fields, a record nested in a record,
    // and a top-level array of records.
    read_as<Query>(text, syntax_error);
    read_as<Item>(text, syntax_error);
    read_as<ClientFile>(text, syntax_error);
    read_as<std::vector<Query>>(text, syntax_error);
    return 0;
}
