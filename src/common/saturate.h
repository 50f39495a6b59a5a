// Arithmetic on byte counts that come from outside (announced sizes, host settings): a result
// beyond the range of int64_t is held at its bound instead of wrapping around, so a sum of huge
// sizes stays huge and a refusal based on it still refuses.
#pragma once

#include <cstdint>
#include <limits>

namespace tandrel {

inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

inline int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max()
                            : std::numeric_limits<int64_t>::min();
}

}  // namespace tandrel
