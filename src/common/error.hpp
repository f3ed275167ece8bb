// The engine's general error: a one-line message plus the messages it was built
// upon (outermost first), and Result<T>, a value or such an error.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavrinel {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    // The outermost message: what handlers, tools and job records show.
    const std::string& message() const { return message_; }
    // The messages this error was built upon, outermost first.
    const std::vector<std::string>& causes() const { return causes_; }

    // A new error whose message is `outer` and whose first cause is this error.
    Error context(std::string outer) const;

    // "<description> (os error N)" for an errno value.
    static Error os(int errnum);
    // The same for the calling thread's current errno.
    static Error last_os();

    // The process's final printout: "Error: ..." and, when there are causes,
    // a blank line, "Caused by:" and the causes. Ends with a line feed.
    std::string printout() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

// The text "<description> (os error N)".
std::string os_error_text(int errnum);

template <class T>
class [[nodiscard]] Result {
public:
    // A result that was never given a value. Asio builds one for a task that ended
    // without completing, which is exactly the "background task failed" case.
    Result() : v_(std::in_place_index<1>, Error("background task failed")) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }

    const Error& error() const& { assert(!ok()); return *e_; }
    Error&& error() && { assert(!ok()); return std::move(*e_); }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace tavrinel

// Early return of an error: TVL_TRY(auto x, expr); or TVL_TRY_VOID(expr);
#define TVL_CONCAT_INNER(a, b) a##b
#define TVL_CONCAT(a, b) TVL_CONCAT_INNER(a, b)
#define TVL_TRY_IMPL(tmp, decl, expr)          \
    auto tmp = (expr);                         \
    if (!tmp.ok()) return std::move(tmp).error(); \
    decl = std::move(tmp).value()
#define TVL_TRY(decl, expr) TVL_TRY_IMPL(TVL_CONCAT(tvl_try_, __LINE__), decl, expr)
#define TVL_TRY_VOID(expr)                                    \
    do {                                                      \
        auto tvl_try_void_ = (expr);                          \
        if (!tvl_try_void_.ok()) return std::move(tvl_try_void_).error(); \
    } while (0)
// The same inside coroutines.
#define TVL_CO_TRY_IMPL(tmp, decl, expr)          \
    auto tmp = (expr);                            \
    if (!tmp.ok()) co_return std::move(tmp).error(); \
    decl = std::move(tmp).value()
#define TVL_CO_TRY(decl, expr) TVL_CO_TRY_IMPL(TVL_CONCAT(tvl_try_, __LINE__), decl, expr)
#define TVL_CO_TRY_VOID(expr)                                    \
    do {                                                         \
        auto tvl_try_void_ = (expr);                             \
        if (!tvl_try_void_.ok()) co_return std::move(tvl_try_void_).error(); \
    } while (0)
