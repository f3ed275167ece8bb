/*
 * Drives MultipartReader over in-memory bodies to check how it parses form-data. ChunkedBody
 * serves a body in fixed-size pieces through the BodyStream interface. parse_all_async asks for
 * each field with next_field and drains it with read_chunk, and run_to_end runs that coroutine.
 * Well-formed bodies are parsed at every chunk size from one byte to the whole body, so no
 * delimiter or header may depend on where reads split. Malformed and randomly damaged bodies must
 * fail with kMultipartError and a cause, and a streaming test bounds how far the reader reads
 * ahead.
 */
#include "common/multipart.hpp"
#include "run_to_end.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <random>
#include <string>
#include <vector>

namespace tavrinel {
namespace {

namespace asio = boost::asio;
using test_support::run_to_end;

// A body handed out in pieces of a fixed size, optionally failing after a
// number of bytes as a broken connection would.
class ChunkedBody : public BodyStream {
public:
    // chunk is the largest piece one read hands out. fail_after, when set, caps the total bytes
    // ever handed out before reads start failing.
    ChunkedBody(std::string data, std::size_t chunk, std::optional<std::size_t> fail_after = {})
        : data_(std::move(data)), chunk_(chunk), fail_after_(fail_after) {}

    asio::awaitable<Result<std::string_view>> read_some() override {
        ++reads_;
        // Once pos_ reaches the cap, every later read fails, so a reader that keeps reading gets
        // the error instead of an end.
        if (fail_after_ && pos_ >= *fail_after_) co_return Error("connection reset");
        // At the end of the data n is 0 and an empty view is returned. pos_ never passes
        // data_.size(), so the subtraction cannot wrap.
        std::size_t n = std::min(chunk_, data_.size() - pos_);
        // A piece never crosses the failure point. With chunk 512 and a cap of 3000, reads give
        // five pieces of 512, then one of 440, then the error.
        if (fail_after_) n = std::min(n, *fail_after_ - pos_);
        // Each piece is copied so that the reader cannot rely on earlier views.
        piece_ = data_.substr(pos_, n);
        pos_ += n;
        co_return std::string_view(piece_);
    }

    std::size_t consumed() const { return pos_; }
    std::size_t reads() const { return reads_; }

private:
    std::string data_;
    std::size_t chunk_;
    std::optional<std::size_t> fail_after_;
    std::size_t pos_ = 0;
    // Counts every call, failing ones included, so a test can see how many reads came before the
    // first data.
    std::size_t reads_ = 0;
    // Holds the last piece. The returned view points into it and stays valid only until the next
    // read_some replaces it.
    std::string piece_;
};

struct Parsed {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string data;
    bool operator==(const Parsed&) const = default;
};

// Collects the fields in order. An error from either call ends the walk at once, a null field
// marks the end of the body, and an empty chunk marks the end of one field's data.
asio::awaitable<Result<std::vector<Parsed>>> parse_all_async(BodyStream& body, std::string boundary) {
    MultipartReader reader(body, std::move(boundary));
    std::vector<Parsed> out;
    while (true) {
        auto field = co_await reader.next_field();
        if (!field.ok()) co_return std::move(field).error();
        if (!*field) co_return out;
        Parsed p{(*field)->name, (*field)->file_name, (*field)->content_type, {}};
        while (true) {
            auto chunk = co_await reader.read_chunk();
            if (!chunk.ok()) co_return std::move(chunk).error();
            if (chunk->empty()) break;
            p.data.append(*chunk);
        }
        out.push_back(std::move(p));
    }
}

// The coroutine reads the stream by reference, so the stream is kept on this frame until
// run_to_end returns.
Result<std::vector<Parsed>> parse_all(const std::string& body, const std::string& boundary, std::size_t chunk) {
    ChunkedBody stream(body, chunk);
    return run_to_end(parse_all_async(stream, boundary));
}

struct WellFormed {
    const char* label;
    std::string body;
    std::vector<Parsed> fields;
};

const std::string kBoundary = "XyZ-boundary";

// Builds one part: the delimiter line, then the header lines (each must already end in CRLF), then
// the empty line that closes the headers, then the data. The trailing CRLF belongs to the next
// delimiter and not to the data.
std::string file_part(const std::string& headers, const std::string& data) {
    return "--" + kBoundary + "\r\n" + headers + "\r\n" + data + "\r\n";
}
// The boundary with two trailing dashes is the close delimiter that ends the last part.
const std::string kClose = "--" + kBoundary + "--\r\n";

// Each case pairs a body with the fields it must yield. The cases cover preamble and epilogue
// text, transport padding after a delimiter, a close delimiter with no final CRLF, and binary data
// with NUL and CR bytes. They also include data that resembles a delimiter but lacks the leading
// CRLF, the full boundary, or a proper line end after it.
std::vector<WellFormed> well_formed_cases() {
    const std::string cd = "Content-Disposition: form-data; ";
    return {
        {"file with type",
         file_part(cd + "name=\"file\"; filename=\"notes.txt\"\r\nContent-Type: text/plain\r\n", "hello\r\nworld") + kClose,
         {{"file", "notes.txt", "text/plain", "hello\r\nworld"}}},
        {"no file name, unquoted name",
         file_part(cd + "name=upload\r\n", "abc") + kClose,
         {{"upload", std::nullopt, std::nullopt, "abc"}}},
        {"two fields",
         file_part(cd + "name=\"a\"\r\n", "first") + file_part(cd + "name=\"b\"; filename=\"b.bin\"\r\n", "second") + kClose,
         {{"a", std::nullopt, std::nullopt, "first"}, {"b", "b.bin", std::nullopt, "second"}}},
        {"preamble and epilogue",
         "This is a preamble.\r\n" + file_part(cd + "name=\"f\"\r\n", "x") + "--" + kBoundary + "--\r\nepilogue --" + kBoundary,
         {{"f", std::nullopt, std::nullopt, "x"}}},
        {"leading line break",
         "\r\n" + file_part(cd + "name=\"f\"\r\n", "x") + kClose,
         {{"f", std::nullopt, std::nullopt, "x"}}},
        {"empty data",
         file_part(cd + "name=\"f\"; filename=\"e.txt\"\r\n", "") + kClose,
         {{"f", "e.txt", std::nullopt, ""}}},
        {"data with near delimiters",
         file_part(cd + "name=\"f\"\r\n",
                   "\r\n--XyZ-boundar\r\n-\r\n--" + kBoundary.substr(0, 5) + "--" + kBoundary + "\r") + kClose,
         {{"f", std::nullopt, std::nullopt,
           "\r\n--XyZ-boundar\r\n-\r\n--" + kBoundary.substr(0, 5) + "--" + kBoundary + "\r"}}},
        {"data that starts like a delimiter",
         file_part(cd + "name=\"f\"\r\n", "--" + kBoundary + " is not a delimiter here") + kClose,
         {{"f", std::nullopt, std::nullopt, "--" + kBoundary + " is not a delimiter here"}}},
        {"header and parameter names in any case, blanks, extra parameters",
         file_part("content-disposition:form-data ;  NAME = \"f\" ; FileName=\"a;b \\x.pdf\"; size=3\r\n"
                   "X-Other: 1\r\nCONTENT-TYPE:   application/pdf  \r\n", "pdf") + kClose,
         {{"f", "a;b \\x.pdf", "application/pdf", "pdf"}}},
        {"empty and non-ASCII file names",
         file_part(cd + "name=\"a\"; filename=\"\"\r\n", "1") +
             file_part(cd + "name=\"b\"; filename=\"r\xc3\xa9sum\xc3\xa9 .txt\"\r\n", "2") + kClose,
         {{"a", "", std::nullopt, "1"}, {"b", "r\xc3\xa9sum\xc3\xa9 .txt", std::nullopt, "2"}}},
        {"transport padding after delimiters",
         "--" + kBoundary + " \t\r\n" + cd + "name=\"f\"\r\n\r\nx\r\n--" + kBoundary + "--",
         {{"f", std::nullopt, std::nullopt, "x"}}},
        {"no headers beyond the disposition, binary data",
         file_part(cd + "name=\"f\"\r\n", std::string("\0\xff\r\r\n\n--", 9)) + kClose,
         {{"f", std::nullopt, std::nullopt, std::string("\0\xff\r\r\n\n--", 9)}}},
        {"no fields", "--" + kBoundary + "--", {}},
    };
}

TEST(MultipartReader, ReadsWellFormedBodiesInChunksOfEverySize) {
    for (const auto& c : well_formed_cases()) {
        // Sizes run from 1 to one past the body length, so every split point is tried and the
        // largest size serves the whole body in a single read.
        for (std::size_t chunk = 1; chunk <= c.body.size() + 1; ++chunk) {
            auto parsed = parse_all(c.body, kBoundary, chunk);
            // The detail of a failure sits in its first cause, while the message is the fixed
            // kMultipartError. That cause is read only when parsing failed.
            ASSERT_TRUE(parsed.ok()) << c.label << " chunk " << chunk << ": "
                                     << (parsed.ok() ? "" : parsed.error().causes().at(0));
            EXPECT_EQ(*parsed, c.fields) << c.label << " chunk " << chunk;
        }
    }
}

struct Malformed {
    const char* label;
    // What the cause must mention, so each body fails for its own fault.
    const char* cause;
    std::string body;
};

// Each body carries exactly one fault. It is built so that nothing earlier in it fails first,
// which lets the expected cause text tell the faults apart.
std::vector<Malformed> malformed_cases() {
    const std::string cd = "Content-Disposition: form-data; name=\"f\"\r\n";
    const std::string open = "--" + kBoundary + "\r\n";
    return {
        {"empty body", "no boundary found", ""},
        {"no boundary anywhere", "no boundary found", "just some text\r\nwithout a delimiter"},
        {"other boundary", "no boundary found", "--other\r\n" + cd + "\r\nx\r\n--other--"},
        {"truncated in data", "in field data", open + cd + "\r\nsome data"},
        {"truncated in headers", "in field headers", open + "Content-Disposition: form-da"},
        {"truncated after a delimiter", "after a boundary", open + cd + "\r\nx\r\n--" + kBoundary},
        {"header line without colon", "malformed multipart header line", open + "Content-Disposition form-data\r\n\r\nx\r\n" + kClose},
        {"no Content-Disposition", "no Content-Disposition", open + "Content-Type: text/plain\r\n\r\nx\r\n" + kClose},
        {"not form-data", "`form-data`", open + "Content-Disposition: attachment; name=\"f\"\r\n\r\nx\r\n" + kClose},
        {"no name", "no name", open + "Content-Disposition: form-data; filename=\"a.txt\"\r\n\r\nx\r\n" + kClose},
        {"unterminated quote", "unterminated quoted", open + "Content-Disposition: form-data; name=\"f\r\n\r\nx\r\n" + kClose},
        {"garbage after quoted value", "malformed Content-Disposition parameter", open + "Content-Disposition: form-data; name=\"f\"x\r\n\r\nx\r\n" + kClose},
        {"text after a delimiter", "malformed multipart boundary line", "--" + kBoundary + "X\r\n" + cd + "\r\nx\r\n" + kClose},
        {"delimiter followed by more text in data", "malformed multipart boundary line", open + cd + "\r\nx\r\n--" + kBoundary + "Z and more"},
        {"bare line feeds", "malformed multipart boundary line", "--" + kBoundary + "\n" + cd + "\nx\n--" + kBoundary + "--\n"},
        {"folded header", "folded", open + "Content-Disposition: form-data;\r\n name=\"f\"\r\n\r\nx\r\n" + kClose},
        {"headers too large", "too large", open + cd + "X-Long: " + std::string(20000, 'a') + "\r\n\r\nx\r\n" + kClose},
        {"header block without end", "too large", open + std::string(20000, 'a')},
    };
}

TEST(MultipartReader, RefusesMalformedBodiesWithTheReaderMessage) {
    for (const auto& c : malformed_cases()) {
        std::vector<std::size_t> chunks;
        // Every size up to 300 is tried, then 4096, then one past the length, which serves the
        // whole body in one read. The 20000-byte bodies are therefore not tried at every split.
        for (std::size_t chunk = 1; chunk <= std::min<std::size_t>(c.body.size() + 1, 300); ++chunk) chunks.push_back(chunk);
        chunks.push_back(4096);
        chunks.push_back(c.body.size() + 1);
        for (std::size_t chunk : chunks) {
            auto parsed = parse_all(c.body, kBoundary, chunk);
            ASSERT_FALSE(parsed.ok()) << c.label << " chunk " << chunk;
            EXPECT_EQ(parsed.error().message(), kMultipartError) << c.label;
            // The reader wraps its detail exactly once under kMultipartError, so there is one
            // cause and no deeper chain.
            ASSERT_EQ(parsed.error().causes().size(), 1u) << c.label;
            EXPECT_NE(parsed.error().causes()[0].find(c.cause), std::string::npos)
                << c.label << " chunk " << chunk << ": " << parsed.error().causes()[0];
        }
    }
}

TEST(MultipartReader, KeepsAFailedBodyReadAsTheCause) {
    std::string body = file_part("Content-Disposition: form-data; name=\"f\"\r\n", std::string(5000, 'x')) + kClose;
    // The failure at byte 3000 falls inside the 5000 bytes of data, so the reader is in the middle
    // of a field when the body read errors. The stream's own message must come through unchanged
    // as the only cause.
    ChunkedBody stream(body, 512, 3000);
    auto parsed = run_to_end(parse_all_async(stream, kBoundary));
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), kMultipartError);
    EXPECT_EQ(parsed.error().causes(), std::vector<std::string>{"connection reset"});
}

// Reads only the first field and returns its data. It records the body read count when the first
// data chunk arrives, so the caller can see whether the reader fetched ahead before handing data
// out.
asio::awaitable<Result<std::string>> first_field_then_stop(BodyStream& body, std::size_t& reads_at_first_data) {
    MultipartReader reader(body, kBoundary);
    auto field = co_await reader.next_field();
    if (!field.ok()) co_return std::move(field).error();
    std::string data;
    // The cast holds only because every caller passes a ChunkedBody.
    auto* stream = static_cast<ChunkedBody*>(&body);
    while (true) {
        auto chunk = co_await reader.read_chunk();
        if (!chunk.ok()) co_return std::move(chunk).error();
        if (chunk->empty()) break;
        if (data.empty()) reads_at_first_data = stream->reads();
        // The reader never hands out more than one piece of the body at once.
        if (chunk->size() > 4096) co_return Error("chunk larger than a body read");
        data.append(*chunk);
    }
    co_return data;
}

TEST(MultipartReader, StreamsAFieldWithoutReadingAheadOrPastIt) {
    // One MiB of seeded random bytes gives a payload that is the same on every run and contains
    // CR, LF and dash bytes in many places.
    std::string payload(1 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : payload) c = static_cast<char>(rng());
    // A second field full of garbage: reading the first must not touch it.
    std::string body = file_part("Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n", payload) +
                       "--" + kBoundary + "\r\n" + std::string(1 << 20, 'g');
    ChunkedBody stream(body, 4096);
    std::size_t reads_at_first_data = 0;
    auto data = run_to_end(first_field_then_stop(stream, reads_at_first_data));
    ASSERT_TRUE(data.ok()) << data.error().causes().at(0);
    EXPECT_EQ(*data, payload);
    // The headers fit in the first 4096-byte read, so data must come out by the second read at the
    // latest.
    EXPECT_LE(reads_at_first_data, 2u);
    // The bound leaves room for the header read and a couple of reads past the payload's end.
    // Reading into the megabyte of 'g' bytes that follows would break it.
    EXPECT_LT(stream.consumed(), payload.size() + 3 * 4096);
}

TEST(MultipartReader, RandomlyDamagedBodiesFailCleanly) {
    // The fixed seed damages the same bodies in the same way on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(20261215);
    auto cases = well_formed_cases();
    for (int round = 0; round < 3000; ++round) {
        std::string body = cases[rng() % cases.size()].body;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !body.empty(); ++e) {
            std::size_t at = rng() % body.size();
            // An edit overwrites one byte, deletes 1 to 8 bytes, inserts 1 to 3 copies of one of
            // CR, LF, '-', '"', ';' or space, or truncates the body. An emptied body stops further
            // edits.
            switch (rng() % 4) {
                case 0: body[at] = static_cast<char>(rng()); break;
                case 1: body.erase(at, 1 + rng() % 8); break;
                case 2: body.insert(at, std::string(1 + rng() % 3, "\r\n-\"; "[rng() % 6])); break;
                case 3: body.resize(at); break;
            }
        }
        std::size_t chunk = 1 + rng() % 64;
        auto parsed = parse_all(body, kBoundary, chunk);
        // A damaged body may still parse, so only failures are checked: they must carry the fixed
        // message and at least one cause.
        if (!parsed.ok()) {
            EXPECT_EQ(parsed.error().message(), kMultipartError);
            EXPECT_FALSE(parsed.error().causes().empty());
        }
    }
}

}  // namespace
}  // namespace tavrinel
