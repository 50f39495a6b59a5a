/*
 * Tests the JSON layer through its public entry points: Encode and Encodable for writing, Decode
 * for reading. Three small JsonFields records drive most cases. Record mixes plain and omit-empty
 * members of each kind the encoder handles, and Pair has two member names that differ only in
 * case. Each test compares exact text, so a change to member order, escaping or number format
 * shows up as a mismatch.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::json {
namespace {

struct Inner {
  int64_t N = 0;
  template <class V>
  void JsonFields(V& v) {
    v("n", N);
  }
};

struct Record {
  std::string Name;
  int64_t Count = 0;
  bool Flag = false;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Table;
  std::optional<Inner> Child;
  RawJson Raw;
  std::string Note;
  template <class V>
  void JsonFields(V& v) {
    v("name", Name);
    v("count", Count);
    v("flag", Flag, kOmitEmpty);
    v("ratio", Ratio, kOmitEmpty);
    v("tags", Tags, kOmitEmpty);
    v("table", Table, kOmitEmpty);
    v("child", Child, kOmitEmpty);
    v("raw", Raw, kOmitEmpty);
    v("note", Note, kOmitEmpty);
  }
};

// With case-folded matching alone, both input members would land in Lower, the first field listed.
// Decoding tries an exact match first, so each member reaches its own field.
struct Pair {
  std::string Lower, Upper;
  template <class V>
  void JsonFields(V& v) {
    v("key", Lower);
    v("KEY", Upper);
  }
};

TEST(JsonEncode, MembersInOrderAndEmptyOptionalMembersLeftOut) {
  Record r;
  // Only name and count lack kOmitEmpty, so a default Record encodes to just these two.
  EXPECT_EQ(Encode(r), R"({"name":"","count":0})");
  r.Name = "a";
  r.Count = -3;
  r.Flag = true;
  r.Ratio = 0.5;
  r.Tags = {"x"};
  r.Table = {{"b", 2}, {"a", 1}};
  r.Child = Inner{7};
  // Raw text is written into the output as it is, without being parsed again.
  r.Raw.text = R"({"k":[1,2]})";
  EXPECT_EQ(Encode(r),
            R"({"name":"a","count":-3,"flag":true,"ratio":0.5,"tags":["x"],)"
            R"("table":{"a":1,"b":2},"child":{"n":7},"raw":{"k":[1,2]}})");
}

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"caf\xc3\xa9 \xf0\x9f\x9a\x80", "\"caf\xc3\xa9 \xf0\x9f\x9a\x80\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      // C1 and bidirectional controls are escaped, so the JSON is safe on a terminal.
      {"\x1b]0;t\x07 \xc2\x9b" "2J \xe2\x80\xae", R"("\u001b]0;t\u0007 \u009b2J \u202e")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.out) << c.in;
}

TEST(JsonEncode, NumbersAndTables) {
  EXPECT_EQ(Encode(1.0), "1");
  EXPECT_EQ(Encode(0.1), "0.1");
  // Large and small magnitudes switch to exponent form, while 0.1 and 1.0 stay plain.
  EXPECT_EQ(Encode(1e21), "1e+21");
  EXPECT_EQ(Encode(1e-7), "1e-7");
  EXPECT_EQ(Encode(int64_t{9223372036854775807}), "9223372036854775807");
  // An unordered_map has no fixed order, so the encoder sorts its keys: z, a, m come out as a, m,
  // z.
  std::unordered_map<std::string, int> m{{"z", 1}, {"a", 2}, {"m", 3}};
  EXPECT_EQ(Encode(m), R"({"a":2,"m":3,"z":1})");
  EXPECT_EQ(Encode(RawJson{}), "null");
  EXPECT_EQ(Encode(std::optional<int64_t>{}), "null");
}

TEST(JsonEncode, EncodableKeepsACopy) {
  std::string s = "before";
  // The constructor captures its argument by value, so assigning to s afterwards leaves the
  // encoded text at "before".
  Encodable e(s);
  s = "after";
  std::string out;
  Writer w(out);
  e.EncodeTo(w);
  EXPECT_EQ(out, R"("before")");
}

TEST(JsonDecode, NamesMatchWithoutCaseAndExactMatchWins) {
  Record r;
  // NAME and Count reach name and count only through case folding. The unknown member is skipped
  // without an error.
  ASSERT_TRUE(Decode(R"({"NAME":"n","Count":2,"unknown":{"x":1}})", r));
  EXPECT_EQ(r.Name, "n");
  EXPECT_EQ(r.Count, 2);
  Pair p;
  ASSERT_TRUE(Decode(R"({"KEY":"u","key":"l"})", p));
  EXPECT_EQ(p.Lower, "l");
  EXPECT_EQ(p.Upper, "u");
}

TEST(JsonDecode, NullLeavesValuesAsTheyWere) {
  Record r;
  r.Name = "kept";
  r.Tags = {"t"};
  // child stays unset, because null leaves the optional as it was and does not create an empty
  // Inner.
  ASSERT_TRUE(Decode(R"({"name":null,"tags":null,"child":null})", r));
  EXPECT_EQ(r.Name, "kept");
  EXPECT_EQ(r.Tags, std::vector<std::string>{"t"});
  EXPECT_FALSE(r.Child);
  ASSERT_TRUE(Decode("null", r));
  EXPECT_EQ(r.Name, "kept");
}

TEST(JsonDecode, TypeMismatchFailsButKeepsWhatWasRead) {
  // Each text has a value of the wrong JSON type or range: a number for a string, a string for a
  // number, 1.5 or 1e3 for an integer, one past the int64 maximum, an array for a record, or a
  // non-object at the top.
  const char* bad[] = {
      R"({"name":5,"count":7})",      R"({"count":"7","name":"x"})", R"({"count":1.5})",
      R"({"count":1e3})",              R"({"flag":"true"})",          R"({"tags":"x"})",
      R"({"count":9223372036854775808})", R"({"child":[]})",         R"([1])",
      R"("text")",
  };
  for (const char* text : bad) {
    Record r;
    EXPECT_FALSE(Decode(text, r)) << text;
  }
  Record r;
  // The error from name is kept, but decoding goes on, so count is still read.
  ASSERT_FALSE(Decode(R"({"name":5,"count":7})", r));
  EXPECT_EQ(r.Count, 7);
}

TEST(JsonDecode, SyntaxErrors) {
  const std::string bad[] = {"", "{", R"({"a":1} {"b":2})", R"({"a":1}x)", "\x01\x02", "[[[[",
                             std::string(2000, '[')};
  for (const std::string& text : bad) {
    Record r;
    EXPECT_FALSE(Decode(text, r)) << text;
  }
  Record r;
  // White space before and after the value, line ends included, is accepted.
  EXPECT_TRUE(Decode(" {\"name\":\"x\"} \r\n", r));
}

TEST(JsonDecode, ParseErrorTextDoesNotQuoteTheInput) {
  Record r;
  // The input ends inside a string, so parsing fails. The check is that the error message quotes
  // none of the input.
  auto decoded = Decode(R"({"name":"secret-token-value)", r);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().Message().find("secret"), std::string::npos)
      << decoded.error().Message();
}

TEST(JsonDecode, InvalidUtf8InStringsIsReplaced) {
  Record r;
  ASSERT_TRUE(Decode("{\"name\":\"a\xff\"}", r));
  EXPECT_EQ(r.Name, "a\xef\xbf\xbd");
}

TEST(JsonDecode, RawMembersKeepTheirValue) {
  Record r;
  // The parsed values are compared rather than the text, which leaves key order and spacing free.
  ASSERT_TRUE(Decode(R"({"raw":{"b":[1,"x"],"a":null}})", r));
  Value v = Value::parse(r.Raw.text);
  EXPECT_EQ(v, Value::parse(R"({"a":null,"b":[1,"x"]})"));
  Record absent;
  ASSERT_TRUE(Decode("{}", absent));
  EXPECT_TRUE(absent.Raw.text.empty());
}

TEST(JsonTime, RoundTripsThroughRfc3339) {
  // This is 1665000000 s plus 500 ms. The .5 and .50 checks require the fraction to be written
  // without trailing zeros.
  SystemTime t = SystemTime(std::chrono::seconds(1665000000)) + std::chrono::milliseconds(500);
  std::string text = Encode(t);
  SystemTime back{};
  ASSERT_TRUE(Decode(text, back)) << text;
  EXPECT_EQ(back, t);
  EXPECT_NE(text.find(".5"), std::string::npos) << text;
  EXPECT_EQ(text.find(".50"), std::string::npos) << text;
}

}  // namespace
}  // namespace tandrel::json
