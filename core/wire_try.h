// Internal to the wire codec's .cpp files: propagates the error of a
// std::expected, else binds its value to `var`.
#pragma once

#define WIRE_TRY(var, expr)                                \
  auto var##_or = (expr);                                  \
  if (!var##_or) return std::unexpected(var##_or.error()); \
  auto var = std::move(*var##_or)

#define WIRE_CHECK(expr)                   \
  if (auto check_or = (expr); !check_or) { \
    return std::unexpected(check_or.error()); \
  }
