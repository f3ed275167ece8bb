// The streaming multipart/form-data reader. Input: one byte choosing the mode,
// eight bytes seeding how the body is split into reads, then
//   even mode: a boundary up to the first line feed, then any body: whatever
//     the reader makes of it must not depend on how the body was split;
//   odd mode: a payload, wrapped in a well-formed body with one file field:
//     it must read back exactly, for every split.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/multipart.hpp"
#include "fuzz_support.hpp"

namespace tavrinel {
namespace {

namespace asio = boost::asio;

// Hands the body out in the pieces given, each copied so that the reader
// cannot lean on an earlier view.
class SplitBody : public BodyStream {
public:
    SplitBody(std::string_view body, std::vector<std::size_t> cuts) : body_(body), cuts_(std::move(cuts)) {}

    asio::awaitable<Result<std::string_view>> read_some() override {
        std::size_t end = body_.size();
        while (next_cut_ < cuts_.size() && cuts_[next_cut_] <= pos_) ++next_cut_;
        if (next_cut_ < cuts_.size()) end = cuts_[next_cut_];
        piece_ = std::string(body_.substr(pos_, end - pos_));
        pos_ = end;
        co_return std::string_view(piece_);
    }

private:
    std::string_view body_;
    std::vector<std::size_t> cuts_;  // ascending offsets where a read ends
    std::size_t next_cut_ = 0;
    std::size_t pos_ = 0;
    std::string piece_;
};

struct Field {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string data;
    bool operator==(const Field&) const = default;
};

struct Outcome {
    std::vector<Field> fields;
    std::optional<std::string> error;  // the message and its causes
    bool operator==(const Outcome&) const = default;
};

std::string error_text(const Error& error) {
    std::string text = error.message();
    for (const std::string& cause : error.causes()) text += " | " + cause;
    return text;
}

asio::awaitable<Outcome> read_all(std::string_view body, std::string boundary, std::vector<std::size_t> cuts) {
    SplitBody stream(body, std::move(cuts));
    MultipartReader reader(stream, std::move(boundary));
    Outcome outcome;
    for (;;) {
        auto field = co_await reader.next_field();
        if (!field.ok()) {
            outcome.error = error_text(field.error());
            co_return outcome;
        }
        if (!*field) co_return outcome;
        Field read{(*field)->name, (*field)->file_name, (*field)->content_type, {}};
        for (;;) {
            auto chunk = co_await reader.read_chunk();
            if (!chunk.ok()) {
                outcome.fields.push_back(std::move(read));
                outcome.error = error_text(chunk.error());
                co_return outcome;
            }
            if (chunk->empty()) break;
            read.data.append(*chunk);
        }
        outcome.fields.push_back(std::move(read));
    }
}

// Random read boundaries: sometimes single bytes, sometimes large pieces.
std::vector<std::size_t> random_cuts(std::size_t size, fuzz::Random& random) {
    static constexpr std::size_t kScales[] = {1, 3, 17, 200, 5000, 70000};
    const std::size_t scale = kScales[random.next() % std::size(kScales)];
    std::vector<std::size_t> cuts;
    for (std::size_t at = random.between(1, scale); at < size; at += random.between(1, scale)) cuts.push_back(at);
    return cuts;
}

Outcome read_whole(std::string_view body, const std::string& boundary) {
    return fuzz::run_to_end(read_all(body, boundary, {}));
}

void check_split_invariance(std::string_view input, fuzz::Random& random) {
    const std::size_t line = input.find('\n');
    std::string boundary;
    if (line != std::string_view::npos) boundary = input.substr(0, std::min<std::size_t>(line, 70));
    if (boundary.empty()) boundary = "b";
    const std::string_view body = line == std::string_view::npos ? input : input.substr(line + 1);
    const Outcome whole = read_whole(body, boundary);
    const Outcome split = fuzz::run_to_end(read_all(body, boundary, random_cuts(body.size(), random)));
    fuzz::check(split == whole, "the outcome depends on how the body was split",
                whole.error.value_or(split.error.value_or("")));
}

void check_round_trip(std::string_view payload, fuzz::Random& random) {
    const std::string boundary = "----TavrinelFuzzBoundary7MA4YWxkTrZu0gW";
    if (payload.find("\r\n--" + boundary) != std::string_view::npos) return;  // it would end the field there
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.bin\""
                       "\r\nContent-Type: application/octet-stream\r\n\r\n";
    body.append(payload);
    body += "\r\n--" + boundary + "--\r\n";
    const Outcome read = fuzz::run_to_end(read_all(body, boundary, random_cuts(body.size(), random)));
    fuzz::check(!read.error, "a well-formed body failed", read.error.value_or(""));
    fuzz::check(read.fields.size() == 1, "a well-formed body did not give exactly one field");
    const Field& field = read.fields.front();
    fuzz::check(field.name == "file" && field.file_name == "clip.bin" &&
                    field.content_type == "application/octet-stream",
                "the field's headers did not read back");
    fuzz::check(field.data == payload, "the payload did not read back");
}

}  // namespace
}  // namespace tavrinel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;
    const bool round_trip = (static_cast<unsigned char>(input.front()) & 1) != 0;
    input.remove_prefix(1);
    tavrinel::fuzz::Random random(tavrinel::fuzz::take_seed(input));
    if (round_trip) {
        tavrinel::check_round_trip(input, random);
    } else {
        tavrinel::check_split_invariance(input, random);
    }
    return 0;
}
