// TRY(expr): evaluates an expression of type std::expected<T, E>; on error returns the
// error from the enclosing function, otherwise yields the value. TRY_VOID does the same
// for std::expected<void, E>. Keeps chains of fallible calls flat.
#pragma once

#include <expected>
#include <utility>

#define TRY(expr)                                                   \
  __extension__({                                                   \
    auto&& try_result_ = (expr);                                    \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(*try_result_);                                        \
  })

#define TRY_VOID(expr)                                              \
  do {                                                              \
    auto&& try_result_ = (expr);                                    \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
  } while (false)
