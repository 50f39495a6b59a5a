// Text forms used in messages and logs: printf-style formatting, Go-style durations (2s, 1m30s),
// quoted strings, padding by code points, fixed-width hexadecimal, UTF-8 helpers and RFC 3339
// local times. All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"

namespace tandrel {

// printf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "%v" of a duration: 0s, 750ms, 2s, 1.5s, 1m30s, 2h0m5s.
std::string FormatDuration(Duration d);

// "%q": the text in double quotes with Go-style escapes (\n, \t, \", \\, \x00, \u2028 ...).
std::string Quote(std::string_view s);

// "%-24s": `s` padded on the right with blanks to `width` code points.
std::string PadRight(std::string_view s, size_t width);

// "%016x".
std::string Hex16(uint64_t v);

// Number of code points of a UTF-8 text (each invalid byte counts as one).
size_t CodePoints(std::string_view s);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);
// Decodes the code point at s[i] into *cp; returns its length in bytes, 0 when invalid.
size_t Utf8Decode(std::string_view s, size_t i, uint32_t* cp);

// True for the code points a terminal or a text viewer acts on rather than shows: C0 controls,
// DEL, C1 controls (U+0080 to U+009F) and the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069), which can reorder what a line seems to say.
bool IsControlCodePoint(uint32_t cp);

// Outside text (names, paths, notices, log lines) made safe to print or log: every control code
// point of IsControlCodePoint becomes a visible escape (\n, \r, \t, \x1b, \x7f, \u009b,
// \u202e) and every byte of invalid UTF-8 \xNN, so the text can neither end a line, forge the
// next one, drive the terminal nor reorder what is shown. Everything else, backslashes and
// non-ASCII letters included, stays as it is.
std::string EscapeControls(std::string_view text);

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in local time with fractional seconds, trailing zeros dropped, and the zone offset
// ("Z" for UTC): 2022-10-05T14:03:09.5+02:00.
std::string FormatRFC3339Local(SystemTime t);
// Parses an RFC 3339 time (fraction and offset optional parts of the grammar included). A time
// outside the clock's range (about 1678 to 2262), such as the "unset" time 0001-01-01T00:00:00Z of
// Go services, gives the zero SystemTime{}.
std::optional<SystemTime> ParseRFC3339(std::string_view s);

// Local date and time as "2006/01/02 15:04:05" (process and job log prefixes).
std::string FormatLogTime(SystemTime t);
// Local date and time as "2006-01-02_15-04-05" (file names).
std::string FormatFileTime(SystemTime t);

}  // namespace tandrel
