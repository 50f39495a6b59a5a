/*
 * Text helpers built on one UTF-8 decoder and one printf wrapper. Sprintf renders into a
 * std::string, FormatDuration writes Go-style durations, and the escaping, quoting, counting and
 * repairing functions walk the text through DecodeRune. DecodeRune treats an overlong, surrogate,
 * out-of-range or truncated sequence as invalid, so each of these callers deals with one bad byte
 * at a time. The time functions turn a system_clock point into broken-down local time with
 * localtime_r, and ParseRFC3339 goes the other way through timegm and the parsed offset.
 */
#include "common/format.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace tandrel {

// Formats once into a 256-byte stack buffer. vsnprintf returns the full length it needed, so a
// longer result is formatted a second time, straight into a string of that size. A negative
// return, an encoding error, gives an empty string.
std::string Sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // The first vsnprintf consumes args, so the second pass needs its own copy, made before the
  // first pass runs.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  std::string out;
  if (n < 0) {
    va_end(copy);
    return out;
  }
  // A result of exactly 256 characters would have lost its last character to the terminator, so
  // only n below the buffer size is complete.
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, n);
  } else {
    out.resize(n);
    // n + 1 covers the terminator that vsnprintf writes into the slot std::string keeps after its
    // last character.
    std::vsnprintf(out.data(), n + 1, fmt, copy);
  }
  va_end(copy);
  return out;
}

namespace {

// Writes v / 10^prec with `prec` fraction digits, trailing zeros (and a bare dot) dropped.
std::string FractionText(uint64_t v, int prec) {
  // Example: v = 1500 with prec 3 gives digits "1500", whole "1" and fraction "500", trimmed to
  // "5", so the result is "1.5". v = 5 with prec 3 is first padded to "0005", giving "0.005".
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  if (digits.size() <= static_cast<size_t>(prec)) {
    // Padding to prec + 1 digits keeps at least one digit before the dot.
    digits.insert(0, prec + 1 - digits.size(), '0');
  }
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the most negative count would overflow, so the magnitude is built as -(ns + 1) + 1 in
  // unsigned arithmetic. For Duration::min() this is 9223372036854775807 + 1.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      // 1500 ns gives FractionText(1500, 3) = "1.5", so the result is "1.5µs".
      out = FractionText(u, 3) + "\u00b5s";
    } else {
      out = FractionText(u, 6) + "ms";
    }
  } else {
    // The seconds part keeps its nanoseconds below one minute. Minutes and hours are prefixed only
    // when minutes exist, so 90 s becomes "1m30s" and one hour becomes "1h0m0s", keeping the zero
    // minutes and seconds.
    uint64_t secNs = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = FractionText(secNs, 9) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

// Decodes one code point at s[i]; returns its length, or 0 for an invalid sequence.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp) {
  // The lead byte sets the length, the payload bits and the smallest code point that length may
  // encode. Bytes 0x80 to 0xBF and 0xF8 and above match no lead pattern.
  unsigned char c = s[i];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, *cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, *cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, *cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (below min for their length), values past U+10FFFF and surrogate
  // halves; callers in this file then advance a single byte.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

size_t Utf8Decode(std::string_view s, size_t i, uint32_t* cp) { return DecodeRune(s, i, cp); }

// The set covers C0, DEL with C1 (0x7F to 0x9F) and the bidirectional marks, embeddings and
// isolates. U+2028 and U+2029 are not included.
bool IsControlCodePoint(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e ||
         cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// Bytes that need no escape are copied in stretches: run marks where the current stretch starts,
// and the stretch is appended just before each escape and once at the end. Example: "a\nb" appends
// "a", then the two characters \n, then "b".
std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  size_t run = 0;  // start of the pending run of bytes that are shown as they are
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = DecodeRune(text, i, &cp);
    if (len != 0 && !IsControlCodePoint(cp)) {
      i += len;
      continue;
    }
    out.append(text.substr(run, i - run));
    // An invalid byte is escaped alone and i moves by one, so valid text right after it, as in
    // "a\xff" then "b", is decoded on the next pass and nothing is lost.
    if (len == 0 || cp < 0x80) {
      // A C0 control, DEL or one byte of invalid UTF-8.
      const auto byte = static_cast<unsigned char>(text[i]);
      switch (byte) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
      }
      i += len == 0 ? 1 : len;
    } else {
      // Every non-ASCII control code point lies below U+10000, so four hex digits hold it.
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
      i += len;
    }
    run = i;
  }
  out.append(text.substr(run));
  return out;
}

// Unlike EscapeControls, this escapes the quote and the backslash, uses the short C escapes and
// also escapes U+2028, U+2029 and U+FEFF. It leaves the bidirectional controls as they are, and
// each invalid byte becomes \xNN on its own.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = DecodeRune(s, i, &cp);
    if (len == 0) {
      out += Sprintf("\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += Sprintf("\\x%02x", cp);
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
          out += Sprintf("\\u%04x", cp);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // Counts one per decoded code point and one per invalid byte, so "caf\xc3\xa9\xff" gives 5.
  for (size_t i = 0; i < s.size(); ++n) {
    uint32_t cp;
    size_t len = DecodeRune(s, i, &cp);
    i += len ? len : 1;
  }
  return n;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = CodePoints(s);
  // Width is counted in code points, not bytes; a text already at or past width is returned as it
  // is.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string Hex16(uint64_t v) {
  // The cast matches %llx whatever integer type uint64_t is on the platform.
  return Sprintf("%016llx", static_cast<unsigned long long>(v));
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = DecodeRune(s, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = DecodeRune(s, i, &cp);
    if (len == 0) {
      // One replacement per invalid byte, so an overlong two-byte form becomes two replacement
      // characters.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

// Floors rather than truncates to whole seconds, so a time before the epoch keeps a non-negative
// fraction. For example, -0.75 s becomes second -1 with 250000000 ns, which prints as
// 1969-12-31T23:59:59.25Z.
std::tm LocalTm(SystemTime t, long* nanos) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  if (nanos) *nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = secs.count();
  std::tm tm{};
  // localtime_r fills the caller's tm instead of a shared static one.
  localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string FormatRFC3339Local(SystemTime t) {
  long nanos = 0;
  std::tm tm = LocalTm(t, &nanos);
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Printed as nine digits, then trailing zeros are cut, so 500000000 ns becomes ".5". Because
  // nanos is positive, a non-zero digit always stops the trimming.
  if (nanos > 0) {
    std::string frac = Sprintf("%09ld", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // A zero offset prints as Z. Otherwise the offset is split into hours and remaining minutes, so
  // 19800 seconds east gives +05:30.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += Sprintf("%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// sscanf reads the fixed date and time, taking T, t or a blank as the separator. %n must report
// exactly 19 consumed characters, so a short field such as the one-digit month in "2022-1-05" is
// rejected.
std::optional<SystemTime> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  int consumed = 0;
  std::string str(s);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec,
                  &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < str.size() && str[i] == '.') {
    ++i;
    int digits = 0;
    while (i < str.size() && std::isdigit(static_cast<unsigned char>(str[i]))) {
      // Digits past the ninth are read but dropped, so precision stops at nanoseconds. Fewer
      // digits are scaled up, so ".5" gives 500000000.
      if (digits < 9) nanos = nanos * 10 + (str[i] - '0'), ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (i < str.size() && (str[i] == 'Z' || str[i] == 'z')) {
    ++i;
  } else if (i + 6 == str.size() && (str[i] == '+' || str[i] == '-') && str[i + 3] == ':') {
    int oh, om;
    if (std::sscanf(str.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // -03:30 gives -12600 s; subtracting it from the wall time read as UTC yields the real UTC
    // instant.
    offset = (oh * 3600 + om * 60) * (str[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Seconds up to 60 are accepted.
  if (i != str.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC regardless of TZ, and the offset is then taken off.
  std::time_t utc = timegm(&tm) - offset;
  // The clock holds about 1678 to 2262; anything outside (such as the zero time
  // 0001-01-01T00:00:00Z that services write for "unset") becomes the zero SystemTime.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(SystemTime::duration::max()).count() - 1;
  // kLimit is the clock's maximum in whole seconds minus one, so adding the nanosecond fraction
  // below cannot overflow the duration.
  if (utc < -kLimit || utc > kLimit) return SystemTime{};
  return SystemTime(std::chrono::seconds(utc)) +
         std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(nanos));
}

std::string FormatLogTime(SystemTime t) {
  std::tm tm = LocalTm(t, nullptr);
  return Sprintf("%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The same local fields with hyphens and an underscore, so the text holds no colon or slash.
std::string FormatFileTime(SystemTime t) {
  std::tm tm = LocalTm(t, nullptr);
  return Sprintf("%04d-%02d-%02d_%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tandrel
