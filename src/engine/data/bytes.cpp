/*
 * Formats a byte count as a decimal-unit text, with one decimal above 999 bytes.
 */
#include "engine/data/bytes.h"

#include "common/format.h"

namespace tandrel::data {

std::string Bytes(int64_t n) {
  if (n < 1000) return Sprintf("%lld B", static_cast<long long>(n));
  int64_t divisor = 1000;
  int exponent = 0;
  // k is n divided by the current divisor; for 1,500,000 it goes 1500, then 1, leaving divisor
  // 1,000,000 and the letter M.
  for (int64_t k = n / 1000; k > 999; k /= 1000) {
    divisor *= 1000;
    ++exponent;
  }
  return Sprintf("%.1f %cB", static_cast<double>(n) / static_cast<double>(divisor),
                 "KMGTPE"[exponent]);
}

}  // namespace tandrel::data
