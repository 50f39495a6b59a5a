// Seeded random and mutated host lines through Dispatch and the JSON layer, with the properties of
// the libFuzzer target (tests/fuzz/line_target.h), so that every CI run exercises them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fuzz/line_target.h"

namespace tandrel::fuzz {
namespace {

std::string Printable(std::string_view line) {
  std::string out = Quote(line.substr(0, 300));
  if (line.size() > 300) out += Sprintf("... (%zu bytes)", line.size());
  return out;
}

LineChecker& Checker() {
  static auto* checker = new LineChecker();
  return *checker;
}

TEST(LineFuzzTest, EdgeLinesAreDispatchedOrDropped) {
  using namespace std::string_literals;
  struct Case {
    std::string line;
    bool dispatched;
  };
  const std::string deepData = std::string(999, '[') + std::string(999, ']');
  const Case cases[] = {
      {"", false},
      {"\n", false},
      {"{}\n", false},
      {R"({"type":""})", false},
      {R"({"data":{}})", false},
      {R"({"type":5})", false},
      {R"({"type":"t","data":1}{"type":"t","data":2})", false},  // two values on one line
      {R"({"type":"t"} {"type":"t"})", false},
      {R"({"type":"t"} x)", false},
      {"{\"type\":\"t\"}\r\n", true},
      {R"({"TYPE":"twice","data":null})", true},
      {R"({"type":"nobody","data":{}})", true},  // dispatched to no handler
      {std::string(100000, '['), false},
      {R"({"type":"t","data":)" + deepData + "}", true},
      {R"({"type":"t","data":[)" + deepData + "]}", false},  // one level too deep
      {R"({"type":"t","data":1e999})", false},
      {R"({"type":"t","data":-1e999})", false},
      {R"({"type":"t","data":123456789012345678901234567890})", true},
      {R"({"type":"t","data":{"big":123456789012345678901234567890}})", true},
      {R"({"type":"t","data":{"small":2147483648,"unsigned":-1}})", true},
      {R"({"type":"t","data":1e-400})", true},
      {R"({"type":"t","data":")" + std::string(5000, '9') + "\"}", true},
      // Valid JSON, but beyond a double: the parser refuses the line.
      {"{\"type\":\"t\",\"data\":" + std::string(400, '9') + "}", false},
      {"{\"type\":\"t\",\"data\":\"\xff\xfe\xc0\xaf\xed\xa0\x80\"}", true},  // invalid UTF-8
      {"{\"type\":\"t\xff\",\"data\":0}", true},
      {"{\"type\":\"t\",\xff\"data\":0}", false},  // invalid byte outside a string
      {R"({"type":"t","data":"\ud800"})", false},  // lone surrogate escape
      {R"({"type":"t","data":"\ud83c\udfac \u0000 \u2028"})", true},
      {"{\"type\":\"t\",\"data\":\"a\0b\"}"s, false},             // raw NUL in a string
      {"{\"type\":\"t\",\"data\":0}\0{\"type\":\"t\"}"s, false},  // a second value after NUL
      {R"({"type":"t","data":{"when":"0001-01-01T00:00:00Z","ptr":{},"raw":null}})", true},
  };
  for (const auto& c : cases) {
    auto outcome = Checker().Check(c.line);
    EXPECT_EQ(outcome.dispatched, c.dispatched) << Printable(c.line);
    EXPECT_FALSE(outcome.broken) << *outcome.broken << "\n" << Printable(c.line);
  }
}

// Builds lines from valid seeds by the mutations that find decoder faults: byte flips, inserted
// JSON tokens and invalid UTF-8, cut and repeated ranges, joined lines and plain garbage.
class LineMutator {
 public:
  explicit LineMutator(uint64_t seed) : rng_(seed) {}

  std::string Next() {
    switch (Pick(10)) {
      case 0:
        return Garbage();
      case 1:
        return Seed() + Seed();
      default: {
        std::string line = Seed();
        for (int n = 1 + Pick(4); n > 0; --n) Mutate(line);
        return line;
      }
    }
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Seed() {
    static const char* seeds[] = {
        R"({"type":"credentials","data":{"token":"Bearer a.b.c","refreshToken":"r"}})",
        R"({"type":"wakeup","data":{"preferences":{"bandwidth":0},"version":"1.2.3"}})",
        R"({"Type":"twice","data":null})",
        R"({"type":"t","data":{"text":"caf\u00e9 <&>","flag":true,"big":-9223372036854775808,)"
        R"("small":2147483647,"unsigned":18446744073709551615,"real":1.5e-7,"list":["a",""],)"
        R"("table":{"b":1,"a":-2},"maybe":0,"raw":{"x":[1,2,{"y":null}]},)"
        R"("items":[{"name":"n","count":3}],"ptr":{"name":"p"},)"
        R"("when":"2022-10-05T14:03:09.5+02:00"}})",
        R"({"type":"t","data":{"TEXT":"x","When":"2022-10-05T12:03:09Z","ITEMS":[{"NAME":"y"}]}})",
        R"({"type":"t","data":[[[["deep"]]],{"a":{"b":{"c":[]}}}]})",
        R"({"type":"download-assets","data":{"responseEvent":"r1","data":{"assetIds":["a"]}}})",
    };
    return seeds[Pick(std::size(seeds))];
  }

  std::string Garbage() {
    std::string line(Pick(200), '\0');
    for (char& c : line) c = static_cast<char>(Pick(256));
    return line;
  }

  void Mutate(std::string& line) {
    static const char* tokens[] = {
        "{",
        "}",
        "[",
        "]",
        ":",
        ",",
        "\"",
        "null",
        "true",
        "-0",
        "1e999",
        "1e-400",
        "\\u0000",
        "\\ud800",
        "\\udc00",
        "\\",
        "\xff",
        "\xc0\xaf",
        "\xed\xa0",
        "\xe2\x80",
        "\xf4\x90\x80\x80",
        "\r\n",
        "\"type\":",
        "\"data\":",
        "18446744073709551616",
        "9223372036854775808",
        "\"0001-01-01T00:00:00Z\"",
    };
    size_t at = line.empty() ? 0 : Pick(line.size());
    switch (Pick(6)) {
      case 0:
        if (!line.empty()) line[at] = static_cast<char>(line[at] ^ (1 << Pick(8)));
        break;
      case 1:
        line.insert(at, tokens[Pick(std::size(tokens))]);
        break;
      case 2:
        line.erase(at, Pick(8));
        break;
      case 3:
        line.insert(at, line.substr(at, Pick(16)));
        break;
      case 4:
        line.resize(at);
        break;
      case 5:
        if (!line.empty()) line[at] = static_cast<char>(Pick(256));
        break;
    }
  }

  std::mt19937_64 rng_;
};

TEST(LineFuzzTest, RandomAndMutatedLinesKeepTheProperties) {
  LineMutator mutator(20221005);
  int dispatched = 0, broken = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string line = mutator.Next();
    auto outcome = Checker().Check(line);
    dispatched += outcome.dispatched;
    if (outcome.broken && ++broken <= 5) {
      ADD_FAILURE() << *outcome.broken << "\nline " << i << ": " << Printable(line);
    }
  }
  EXPECT_EQ(broken, 0);
  // The mutations keep a fair share of lines valid, so handlers and payloads are exercised too.
  EXPECT_GT(dispatched, 200);
}

}  // namespace
}  // namespace tandrel::fuzz
