// Byte counts written for people, in decimal units: "999 B", "1.0 KB", "1.5 MB", up to "EB".
#pragma once

#include <cstdint>
#include <string>

namespace tandrel::data {

// Counts below 1000 (negative ones too) are written "%d B". Larger ones are divided by the unit
// with one decimal; the unit steps up by 1000 while the integer quotient is above 999, so 999,999
// gives "1000.0 KB" (its quotient 999 stays in kilobytes).
std::string Bytes(int64_t n);

}  // namespace tandrel::data
