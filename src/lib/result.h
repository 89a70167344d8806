// Result<T>: the value of an operation that can fail, or the error text that reaches the page or the log.
// Expected failures travel as values; exceptions are kept for crashes, caught where a job's crash is caught.
#pragma once

#include <expected>
#include <string>
#include <utility>

template <class T = void>
using Result = std::expected<T, std::string>;

// The error side of a Result, for `return fail("...")`.
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

// Evaluates a Result; on error returns it from the enclosing function, otherwise yields its value
// (nothing for Result<void>). Uses a statement expression, which g++ and clang both provide.
#define TRY(expr)                                                        \
    ({                                                                   \
        auto try_result_ = (expr);                                       \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                  \
    })
