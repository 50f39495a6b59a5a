/*
 * Table-driven tests for the format helpers: durations against Go's text, including both extremes
 * of Duration, Quote and EscapeControls against control, bidirectional and invalid UTF-8 input,
 * padding by code points, fixed-width hex and UTF-8 repair. Time tests run under the LocalZone
 * fixture, which saves TZ in SetUp and restores or unsets it in TearDown, so a test can switch
 * zones freely with Use. Utc parses a fixed instant and marks the test failed when parsing fails.
 */
#include "common/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, MatchesGoDurationString) {
  struct Case {
    Duration d;
    const char* want;
  };
  // The two last cases test the unsigned negation: Duration::min() has one nanosecond more
  // magnitude than max(), which shows as ...808 against ...807.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {1000001ns, "1.000001ms"},
      {500ms, "500ms"},
      {1s, "1s"},
      {2s, "2s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 1s, "1h0m1s"},
      {2h + 3min + 4500ms, "2h3m4.5s"},
      {100h, "100h0m0s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {-(90s), "-1m30s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    // The raw count is streamed on failure, since the expected text alone may not show which input
    // was wrong.
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    std::string in;
    const char* want;
  };
  // Printable non-ASCII must stay raw, while overlong, surrogate and truncated sequences come out
  // byte by byte as \xNN.
  const Case cases[] = {
      {"", R"("")"},
      {"plain name.mov", R"("plain name.mov")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"del\x7f", R"("del\x7f")"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xac", "\"caf\xc3\xa9 \xf0\x9f\x8e\xac\""},  // printable: kept
      {"\xc2\x85", R"("\u0085")"},                                           // C1 control
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
      {"\xef\xbb\xbf"
       "bom",
       R"("\ufeffbom")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate half
      {"cut\xe2\x82", R"("cut\xe2\x82")"},    // truncated sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(EscapeControlsTest, ControlsAndInvalidBytesBecomeVisible) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"clip \u6f22 \xf0\x9f\x8e\xac.mov", "clip \u6f22 \xf0\x9f\x8e\xac.mov"},
      {"C:\\media\\a.mov", "C:\\media\\a.mov"},  // separators stay
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0bel\x07", 8), "nul\\x00bel\\x07"},
      // An OSC title and a clear-screen, by ESC and by the C1 CSI (U+009B).
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"x\xc2\x9b" "2J\xc2\x80\xc2\x9f\x7f", "x\\u009b2J\\u0080\\u009f\\x7f"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},  // U+00A0 is past the C1 block
      // Every bidirectional control, and their neighbours that are not.
      {"\u202a\u202b\u202c\u202d\u202e", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\u2066\u2067\u2068\u2069\u200e\u200f\u061c",
       "\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061c"},
      {"\u2065\u206a\u200d\u202f", "\u2065\u206a\u200d\u202f"},
      {"evil\u202egnp.exe", "evil\\u202egnp.exe"},
      // Invalid UTF-8: each bad byte, and no valid text after it is lost.
      {"a\xff" "b\xc3", "a\\xffb\\xc3"},
      {"\xc0\xaf\xed\xa0\x80z", "\\xc0\\xaf\\xed\\xa0\\x80z"},
      {"\xe2\x80", "\\xe2\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.want;
}

// Width counts code points, so a joined emoji of three code points needs one blank to reach 4, and
// two invalid bytes need one blank to reach 3.
TEST(PadRightTest, CountsCodePointsNotBytes) {
  struct Case {
    std::string in;
    size_t width;
    std::string want;
  };
  const Case cases[] = {
      {"", 3, "   "},
      {"ab", 5, "ab   "},
      {"caf\xc3\xa9", 6, "caf\xc3\xa9  "},                            // é is 2 bytes, 1 code point
      {"\xe6\x97\xa5\xe6\x9c\xac", 4, "\xe6\x97\xa5\xe6\x9c\xac  "},  // two CJK characters
      {"\xf0\x9f\x8e\xac ok", 6, "\xf0\x9f\x8e\xac ok  "},  // emoji: 4 bytes, 1 code point
      // A joined emoji sequence is several code points (man, ZWJ, rocket).
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x9a\x80", 4,
       "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x9a\x80 "},
      {"\xff\xfe", 3, "\xff\xfe "},  // each invalid byte counts as one
      {"longer than width", 4, "longer than width"},
      {"exact", 5, "exact"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PadRight(c.in, c.width), c.want) << c.in;
  }
}

// Checks zero padding to 16 digits and lower-case output even when the literal is written in upper
// case.
TEST(Hex16Test, SixteenLowerCaseDigits) {
  EXPECT_EQ(Hex16(0), "0000000000000000");
  EXPECT_EQ(Hex16(0xdeadbeef), "00000000deadbeef");
  EXPECT_EQ(Hex16(0xEF46DB3751D8E999ULL), "ef46db3751d8e999");
  EXPECT_EQ(Hex16(~0ULL), "ffffffffffffffff");
}

// A code point past U+10FFFF is invalid though its bytes have the right shape, and each byte of an
// overlong form gets its own replacement.
TEST(Utf8Test, ReplacesEachInvalidByte) {
  EXPECT_TRUE(IsValidUtf8("caf\xc3\xa9 \xf0\x9f\x8e\xac"));
  EXPECT_FALSE(IsValidUtf8("\xc3"));
  EXPECT_FALSE(IsValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_EQ(ToValidUtf8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(ToValidUtf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(CodePoints("caf\xc3\xa9\xff"), 5u);
}

// Local-time formatting depends on TZ; each test sets a POSIX zone (no tz database needed) and
// restores the previous one.
class LocalZone : public ::testing::Test {
 protected:
  // The value is copied into a string because a later setenv may invalidate the pointer getenv
  // returned.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) oldTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library reread TZ; localtime_r is not required to do that itself, so
    // without it the next test could see the old zone.
    tzset();
  }
  // Sets TZ to a POSIX zone rule, so no tz database is needed.
  static void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

// Returns the zero time on failure, so the calling test keeps running and the failure names the
// input.
SystemTime Utc(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(SystemTime{});
}

TEST_F(LocalZone, FormatsInLocalTimeWithOffsetAndShortFraction) {
  struct Case {
    const char* zone;
    const char* utc;
    const char* want;
  };
  // CET-1CEST switches on the last Sundays of March and October, which puts the October case in
  // summer time and the January case in winter time. IST-5:30 checks a half-hour offset, and the
  // 1969 case a time before the epoch.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2022-10-05T12:03:09.500Z", "2022-10-05T14:03:09.5+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2022-01-05T12:03:09Z", "2022-01-05T13:03:09+01:00"},
      {"EST5", "2022-01-01T02:00:00.000000001Z", "2021-12-31T21:00:00.000000001-05:00"},
      {"IST-5:30", "2022-06-01T00:00:00.120Z", "2022-06-01T05:30:00.12+05:30"},
      {"UTC0", "2022-06-01T00:00:00.123456789Z", "2022-06-01T00:00:00.123456789Z"},
      {"UTC0", "1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) {
    Use(c.zone);
    EXPECT_EQ(FormatRFC3339Local(Utc(c.utc)), c.want) << c.zone << " " << c.utc;
  }
}

// Formatting then parsing must give back the same time point, fractions included, with a half-hour
// western offset and instants on both sides of the spring DST change.
TEST_F(LocalZone, ParseAndFormatRoundTrip) {
  Use("CET-1CEST,M3.5.0,M10.5.0/3");
  const char* inputs[] = {
      "2022-10-05T14:03:09+02:00",      "2022-10-05T14:03:09.5+02:00",
      "2022-03-27T01:59:59.999+01:00",  "2022-03-27T03:00:00+02:00",  // across the DST switch
      "2000-02-29T23:00:00.000000001Z", "2022-10-05T09:03:09-03:30",
  };
  for (const char* in : inputs) {
    SystemTime t = Utc(in);
    std::string text = FormatRFC3339Local(t);
    auto back = ParseRFC3339(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, t) << in << " -> " << text;
  }
  // The same instant written with other offsets parses to one time point.
  EXPECT_EQ(Utc("2022-10-05T14:03:09+02:00"), Utc("2022-10-05T12:03:09Z"));
  // A lower-case separator and a negative half-hour offset name the same instant.
  EXPECT_EQ(Utc("2022-10-05T14:03:09+02:00"), Utc("2022-10-05t07:33:09-04:30"));
}

// Times the clock cannot hold give the zero time, while 2262-01-01 lies just inside the limit and
// must come back as a real time.
TEST(ParseRFC3339Test, TimesOutsideTheClockRangeAreZero) {
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z"), SystemTime{});
  EXPECT_EQ(ParseRFC3339("1600-06-01T12:00:00+02:00"), SystemTime{});
  EXPECT_EQ(ParseRFC3339("9999-12-31T23:59:59.999999999Z"), SystemTime{});
  auto late = ParseRFC3339("2262-01-01T00:00:00Z");
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(late->time_since_epoch()).count(),
            9214646400);
}

TEST(ParseRFC3339Test, RejectsMalformedTimes) {
  // Each input fails a different check: the fixed prefix, the missing zone, the empty fraction,
  // the offset form, the trailing text and the month and hour ranges.
  const char* bad[] = {
      "",
      "2022-10-05",
      "2022-10-05T14:03:09",         // no zone
      "2022-10-05T14:03:09.Z",       // empty fraction
      "2022-10-05T14:03:09+0200",    // offset without colon
      "2022-10-05T14:03:09+02:00x",  // trailing text
      "2022-13-05T14:03:09Z",
      "2022-10-05T24:03:09Z",
      "2022-1-05T14:03:09Z",
  };
  for (const char* s : bad) EXPECT_FALSE(ParseRFC3339(s).has_value()) << s;
}

}  // namespace
}  // namespace tandrel
