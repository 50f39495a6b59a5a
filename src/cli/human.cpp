/*
 * Turns byte counts, rates, seconds and done/total pairs into short fixed-format strings for the
 * progress display. Each function stands alone and maps negative, not-a-number or out-of-range
 * input to a neutral result rather than failing.
 */
#include "cli/human.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"

namespace tandrel::cli {

std::string FormatSize(int64_t bytes) {
  if (bytes < 0) bytes = 0;
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return Sprintf("%lld B", static_cast<long long>(bytes));
  // From 1024 bytes on, the value starts in KiB. The loop climbs a unit while the value, rounded
  // as it will print, reaches 1024, so 1048550 bytes (1023.97 KiB) prints as 1.0 MiB. It stops at
  // EiB.
  double v = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Round first, so that 1023.96 KiB shows as 1.0 MiB rather than 1024.0 KiB.
  while (std::round(v * 10) / 10 >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return Sprintf("%.1f %s", v, kUnits[unit]);
}

std::string FormatRate(double bytesPerSecond) {
  // The negated test also catches NaN; the rate is truncated to whole bytes, so 1023.9 B/s shows
  // as 1023 B/s.
  if (!(bytesPerSecond > 0)) bytesPerSecond = 0;
  return FormatSize(static_cast<int64_t>(bytesPerSecond)) + "/s";
}

std::string FormatEta(double seconds) {
  if (!(seconds >= 0) || seconds > 99.0 * 24 * 3600) return "-";
  // Rounds up, so 0.2 s shows as 1s; from an hour on the seconds are dropped, and 7380 s is 2h03m.
  auto s = static_cast<long long>(std::ceil(seconds));
  if (s < 60) return Sprintf("%llds", s);
  if (s < 3600) return Sprintf("%lldm%02llds", s / 60, s % 60);
  return Sprintf("%lldh%02lldm", s / 3600, (s % 3600) / 60);
}

std::string FormatPercent(int64_t done, int64_t total) {
  if (total <= 0) return "  -%";
  // Integer division truncates (1 of 3 is 33%) and the clamp keeps done above total at 100%.
  auto pct = std::clamp<int64_t>(done * 100 / total, 0, 100);
  return Sprintf("%3lld%%", static_cast<long long>(pct));
}

std::string Bar(int64_t done, int64_t total, int width) {
  std::string bar = "[";
  int filled = 0;
  if (total > 0 && done > 0) {
    // Filled cells are done*width/total; the last filled cell becomes '>' unless the bar is full,
    // so 5 of 10 over 4 cells gives two filled cells, "=>".
    filled = static_cast<int>(std::clamp<int64_t>(done * width / total, 0, width));
  }
  for (int i = 0; i < width; ++i) {
    if (i < filled) {
      bar += (i == filled - 1 && filled < width) ? '>' : '=';
    } else {
      bar += ' ';
    }
  }
  return bar + "]";
}

}  // namespace tandrel::cli
