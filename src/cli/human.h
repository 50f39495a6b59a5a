// Human-readable figures for the command-line host: sizes and rates in binary units (as rclone
// and aria2 print them), remaining times, percentages and progress bars. Pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace tandrel::cli {

// 0 B, 999 B, 1.0 KiB, 12.3 MiB, 1.5 GiB ... (one decimal from KiB on).
std::string FormatSize(int64_t bytes);
// FormatSize per second: "8.1 MiB/s".
std::string FormatRate(double bytesPerSecond);
// Seconds as "42s", "3m05s", "2h03m"; "-" when unknown (negative).
std::string FormatEta(double seconds);
// A percentage 0..100 of done/total, "  -%" when the total is unknown.
std::string FormatPercent(int64_t done, int64_t total);
// "[=====>    ]" with `width` cells between the brackets.
std::string Bar(int64_t done, int64_t total, int width);

}  // namespace tandrel::cli
