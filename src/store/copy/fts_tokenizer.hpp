// The keyword table's tokenizer, taken from the engine's own FTS5 rather than
// written again: FTS5 hands out its registered tokenizers, and the copy cuts
// every text with the same code that cut it for the index, so a token here is
// byte for byte what FTS5 indexed (case folded, diacritics removed, the same
// token characters). It also counts a text's size as FTS5 stores it for bm25.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "store/connection.hpp"

namespace tavrinel {

// FTS5 cuts every token to this many bytes, in the index and in a query.
inline constexpr std::size_t kFtsMaxTokenBytes = 32768;

class FtsTokenizer {
public:
    // unicode61 with its default options, as the keyword table declares it.
    // The instance keeps nothing of `conn`: it may outlive it, and each
    // thread that cuts texts needs an instance of its own.
    static Result<FtsTokenizer> unicode61(Connection& conn);

    FtsTokenizer(FtsTokenizer&& other) noexcept;
    FtsTokenizer& operator=(FtsTokenizer&& other) noexcept;
    ~FtsTokenizer();

    // A fresh instance of the same tokenizer, for another thread.
    Result<FtsTokenizer> another() const;

    // Calls on_token(std::string_view) for every token of `text`, cut to
    // kFtsMaxTokenBytes, and returns how many positions FTS5 counts for the
    // text (what bm25 takes as the row's size); `query` tokenizes as a query
    // phrase is. Fails only when the tokenizer does (out of memory).
    template <class OnToken>
    Result<std::uint32_t> tokenize(std::string_view text, OnToken&& on_token, bool query = false) {
        Sink<OnToken> sink{on_token};
        TVL_TRY_VOID(run(text, query, &sink, &Sink<OnToken>::call));
        return sink.size;
    }

private:
    using Callback = int (*)(void*, int, const char*, int, int, int);
    template <class OnToken>
    struct Sink {
        OnToken& on_token;
        std::uint32_t size = 0;
        static int call(void* self, int flags, const char* token, int bytes, int, int) {
            auto* sink = static_cast<Sink*>(self);
            // A token at the position of the one before (a synonym) takes no
            // position of its own, as FTS5's own count has it.
            if ((flags & FTS5_TOKEN_COLOCATED) == 0 || sink->size == 0) ++sink->size;
            std::size_t n = static_cast<std::size_t>(bytes);
            if (n > kFtsMaxTokenBytes) n = kFtsMaxTokenBytes;
            sink->on_token(std::string_view(token, n));
            return SQLITE_OK;
        }
    };

    FtsTokenizer(const fts5_tokenizer& module, void* context, Fts5Tokenizer* instance)
        : module_(module), context_(context), instance_(instance) {}
    Status run(std::string_view text, bool query, void* sink, Callback callback);

    fts5_tokenizer module_{};
    void* context_ = nullptr;
    Fts5Tokenizer* instance_ = nullptr;
};

}  // namespace tavrinel
