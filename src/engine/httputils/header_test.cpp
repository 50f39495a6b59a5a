#include "engine/httputils/header.h"

#include <gtest/gtest.h>

#include "engine/httputils/httputils.h"

namespace tandrel::httputils {
namespace {

TEST(HeadersTest, NamesMatchWithoutCaseAndAreStoredCanonically) {
  Headers h;
  h.Set("x-tandrel-client", "a");
  h.Add("X-TANDREL-CLIENT", "b");
  h.Set("content-md5", "m");
  EXPECT_EQ(h.Get("X-Tandrel-Client"), "a");
  EXPECT_EQ(h.Values("x-tandrel-client"), (std::vector<std::string>{"a", "b"}));
  h.Set("X-tandrel-CLIENT", "c");  // replaces both
  EXPECT_EQ(h.Values("x-tandrel-client"), std::vector<std::string>{"c"});
  std::vector<Headers::Entry> want = {{"Content-Md5", "m"}, {"X-Tandrel-Client", "c"}};
  EXPECT_EQ(h.Entries(), want);
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(CanonicalHeaderKey("x-amz-acl"), "X-Amz-Acl");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");  // not a token: left as it is
}

TEST(HeadersTest, ContentLength) {
  struct Case {
    const char* value;  // nullptr: header absent
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{"5242880", 5242880},
                                         {"+7", 7},
                                         {"-1", -1},
                                         {nullptr, 42},
                                         {"", 42},
                                         {"12 ", 42},
                                         {"1e3", 42},
                                         {"99999999999999999999", 42}}) {
    Headers h;
    if (c.value) h.Set("content-length", c.value);
    EXPECT_EQ(GetContentLength(h, 42), c.want) << (c.value ? c.value : "(absent)");
  }
}

TEST(HeadersTest, TotalContentLength) {
  struct Case {
    const char* value;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{"bytes 0-0/12345", 12345},
                                         {"bytes 20971520-41943039/104857600", 104857600},
                                         {"bytes 0-99/100", 100},
                                         {"bytes 0-99/*", 0},
                                         {"bytes */100", 0},
                                         {"bytes 0-200/100", 0},  // last byte past the total
                                         {"bytes 50-10/40", 0},   // first byte past the total
                                         {"items 0-1/2", 0},
                                         {"", 0},
                                         {nullptr, 0}}) {
    Headers h;
    if (c.value) h.Set("Content-Range", c.value);
    EXPECT_EQ(GetTotalContentLength(h), c.want) << (c.value ? c.value : "(absent)");
  }
}

TEST(HeadersTest, GetOrDefaultSkipsEmptyValues) {
  std::map<std::string, std::string> table = {
      {"Content-Type", ""}, {"content-type", "video/mp4"}, {"X-Other", "x"}};
  EXPECT_EQ(GetOrDefault(table, "CONTENT-TYPE", "none"), "video/mp4");
  EXPECT_EQ(GetOrDefault(table, "x-missing", "none"), "none");
  EXPECT_EQ(GetOrDefault({{"A", ""}}, "a", "none"), "none");
}

TEST(RangeTest, HeaderFormHasAnInclusiveEnd) {
  EXPECT_EQ(ToRangeHeader({20971520, 20971520}), "bytes=20971520-41943039");
  EXPECT_EQ(ToRangeHeader({0, 1}), "bytes=0-0");
}

}  // namespace
}  // namespace tandrel::httputils
