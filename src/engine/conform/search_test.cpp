/*
 * Tests the folder search against a fake client that serves fixed bodies by endpoint, answers
 * library searches by their query text and records every request. WithTree builds folder F, whose
 * tree holds an .RDC folder with an R3D file inside, two clips of different sizes and a nested
 * folder. Each test adds search answers or removes endpoints, then checks Found, Missing, the
 * logged text, the queries sent or the report text.
 */
#include "engine/conform/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/conform/search_report.h"
#include "testing/fake_client.h"

namespace tandrel::conform {
namespace {

using Names = std::vector<std::string>;

// Answers by endpoint; library searches by their "q". Records every request.
class FakeClient : public testing::FakeClientBase {
 public:
  // Endpoints are matched exactly, query string included.
  std::map<std::string, std::string> gets;      // endpoint → body; missing: a 404
  std::map<std::string, std::string> searches;  // q → body; missing: []
  // Checked before `searches`, so a query listed in both fails.
  std::map<std::string, Error> failingSearches;
  // Appended under `mu_` by record; the tests read it only after SearchFolder returns.
  std::vector<std::string> requests;  // "GET <endpoint>" or the search body

  client::Reply Get(const ContextPtr&, const std::string& e,
                    const client::ResultTarget& t) override {
    record("GET " + e);
    auto it = gets.find(e);
    // The error text carries the endpoint, which the failure cases look for in the log.
    if (it == gets.end()) return Fail("[404] Not Found | " + e);
    return testing::Answer(it->second, t);
  }
  client::Reply Post(const ContextPtr&, const std::string&, const client::Params& p,
                     const client::ResultTarget& t) override {
    record(*p);
    auto body = json::Parse(*p);
    // Every search body carries its query under "q", as the expected request in the first test
    // shows.
    std::string q = (*body)["q"].get<std::string>();
    if (auto f = failingSearches.find(q); f != failingSearches.end()) return Fail(f->second);
    std::string answer = searches.contains(q) ? searches[q] : "[]";
    return testing::Answer(answer, t);
  }

  std::vector<std::string> SearchQueries() {
    std::vector<std::string> out;
    for (const auto& r : requests) {
      // Search bodies are told apart from GET records by their leading "{".
      if (r.starts_with("{")) out.push_back((*json::Parse(r))["q"].get<std::string>());
    }
    return out;
  }

 private:
  void record(std::string r) {
    std::lock_guard lock(mu_);
    requests.push_back(std::move(r));
  }
  std::mutex mu_;
};

// Values go into the JSON unescaped, so names must not hold quotes or backslashes; every record is
// in project P.
std::string asset(const std::string& id, const std::string& name, const std::string& type,
                  const std::string& parent, int64_t size = 0) {
  return Sprintf(
      R"({"id":"%s","name":"%s","type":"%s","parent_id":"%s","project_id":"P","filesize":%lld})",
      id.c_str(), name.c_str(), type.c_str(), parent.c_str(), static_cast<long long>(size));
}

std::shared_ptr<FakeClient> WithTree() {
  auto c = std::make_shared<FakeClient>();
  // This is the endpoint GetAsset requests for the folder; FileStage takes project P from this
  // record.
  c->gets["/v2/assets/F?include=cover_asset"] = asset("F", "Selects", "folder", "ROOT");
  // Level "0" is F itself; level "2" holds the R3D file under S, and S is in the tree.
  c->gets["/v2/assets/F/tree?depth=20"] =
      "{\"0\":[" + asset("F", "Selects", "folder", "ROOT") + "],\"1\":[" +
      asset("S", "A001_C002_0101XY.RDC", "folder", "F") + "," +
      asset("a", "clip.mov", "file", "F", 10) + "," + asset("b", "clip.mp4", "file", "F", 20) +
      "," + asset("d", "Deep", "folder", "F") + "],\"2\":[" +
      asset("r", "A001_C002_0101XY_001.R3D", "file", "S", 99) + "]}";
  return c;
}

std::vector<std::pair<std::string, std::string>> ids(const std::vector<FoundAsset>& found) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : found) out.emplace_back(f.Asset.ID, f.MatchedSearchName);
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FolderSearchTest, TreeFirstThenLibrarySearchInsideTheTree) {
  auto c = WithTree();
  // Found only by search: one result outside the tree, one inside; the larger in-tree one wins,
  // and on equal sizes the earlier.
  c->searches["take"] = "[" + asset("x", "take.mov", "file", "ELSEWHERE", 500) + "," +
                        asset("y", "take.mov", "file", "d", 5) + "," +
                        asset("z", "take.mxf", "file", "d", 7) + "," +
                        asset("w", "take.wav", "file", "d", 7) + "," +
                        asset("v", "take 2.mov", "file", "d", 50) + "]";
  c->searches["outside"] = "[" + asset("o", "outside.mov", "file", "ELSEWHERE", 5) + "]";
  const Names names = {"A001_C002_0101XY.R3D", "clip.mov", "take.mov",
                       "outside.mov",          "Clip.mov", "nothing.mov"};
  auto got = SearchFolder(Context::Background(), "F", "acc", names, c);

  // b (20) comes before S (size 0) because the folder stage sorts by size; the R3D file r keeps
  // its segment suffix and matches no name.
  EXPECT_EQ(ids(got.Found), (Pairs{{"b", "clip.mov"},              // largest of the tree
                                   {"S", "A001_C002_0101XY.R3D"},  // the clip's folder
                                   {"z", "take.mov"}}));
  // "Clip.mov" stays missing because case counts: the tree's clips have the base "clip".
  EXPECT_EQ(got.Missing, (Names{"outside.mov", "Clip.mov", "nothing.mov"}));
  // Names found in the tree are not searched for; the query is the name without extension.
  EXPECT_EQ(c->SearchQueries(), (Names{"take", "outside", "Clip", "nothing"}));
  // The body holds the search options in this exact field order, with project_id taken from the
  // folder record.
  EXPECT_THAT(
      c->requests,
      ::testing::Contains(R"({"account_id":"acc","filter":{"type":"file"},)"
                          R"("shared_projects":true,"page_size":10,"project_id":"P","q":"take"})"));
}

TEST(FolderSearchTest, FailuresLeaveNamesMissing) {
  const Names names = {"clip.mov", "take.mov", "other.mov"};
  struct Case {
    std::string name;
    std::function<void(FakeClient&)> breakIt;
    Pairs found;
    Names missing;
    std::string logged;
    std::string err;  // FolderResult::Err: nothing was searched, and why ("" for none)
  } cases[] = {
      {"folder",
       [](FakeClient& c) { c.gets.erase("/v2/assets/F?include=cover_asset"); },
       {},
       names,
       "[404] Not Found | /v2/assets/F?include=cover_asset",
       "Could not read the folder to search: [404] Not Found"},
      {"tree",
       [](FakeClient& c) { c.gets.erase("/v2/assets/F/tree?depth=20"); },
       {},
       names,
       "[404] Not Found | /v2/assets/F/tree?depth=20",
       "Could not read the folder tree to search: [404] Not Found"},
      {"undecodable tree",
       [](FakeClient& c) { c.gets["/v2/assets/F/tree?depth=20"] = "[1]"; },
       {},
       names,
       "Could not fetch the tree of the folder F",
       "Could not read the folder tree to search: "},
      {"one search",
       [](FakeClient& c) {
         // Only "take" fails; the loop logs it and goes on to "other".
         c.failingSearches.emplace("take",
                                   Error("[500] Internal Server Error | /v2/search/library"));
         // Parent F is in the tree, so this result is accepted.
         c.searches["other"] = "[" + asset("o", "other.mov", "file", "F", 1) + "]";
       },
       {{"b", "clip.mov"}, {"o", "other.mov"}},
       {"take.mov"},
       "Search for take.mov failed: [500] Internal Server Error",
       ""},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh fake, so a removed endpoint does not carry over into the next case.
    auto client = WithTree();
    c.breakIt(*client);
    ::testing::internal::CaptureStderr();
    auto got = SearchFolder(Context::Background(), "F", "acc", names, client);
    // The process log is read from standard error, captured around the call.
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids(got.Found), c.found) << c.name;
    EXPECT_EQ(got.Missing, c.missing) << c.name;
    EXPECT_THAT(log, ::testing::HasSubstr(c.logged)) << c.name;
    // An empty err marks a case where the search went ahead despite the failures.
    if (c.err.empty()) {
      EXPECT_FALSE(got.Err) << c.name;
    } else {
      ASSERT_TRUE(got.Err) << c.name;
      EXPECT_THAT(got.Err->Message(), ::testing::HasSubstr(c.err)) << c.name;
    }
  }
}

TEST(FolderSearchTest, CancelledContextStopsTheSearches) {
  auto c = WithTree();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call; the folder and tree requests still succeed because the fake ignores
  // the context, so the tree stage runs.
  cancel();
  // The fake answers regardless of the context: only the search loop's own check stops it.
  auto got = SearchFolder(ctx, "F", "acc", {"clip.mov", "take.mov", "other.mov"}, c);
  // clip.mov comes from the tree, which needs no request after cancellation; the other two names
  // stay missing, unsearched.
  EXPECT_EQ(ids(got.Found), (Pairs{{"b", "clip.mov"}}));
  EXPECT_EQ(got.Missing, (Names{"take.mov", "other.mov"}));
  EXPECT_TRUE(c->SearchQueries().empty());
}

TEST(FolderSearchTest, NamesMatchWithoutExtensions) {
  struct Case {
    Names names;
    std::string asset;
    std::optional<std::string> want;
  } cases[] = {
      {{"clip.mov"}, "clip.mp4", "clip.mov"},
      {{"clip"}, "clip.mov", "clip"},
      {{"other.mov", "clip.mov", "clip.mp4"}, "clip.mxf", "clip.mov"},  // the first in list order
      {{"Clip.mov"}, "clip.mov", std::nullopt},                         // case counts
      {{"clip.mov"}, "clip 2.mov", std::nullopt},
  };
  // The cases cover a different or absent extension, list order among several names, case, and a
  // different base name.
  for (const auto& c : cases) EXPECT_EQ(MatchesSearchName(c.names, c.asset), c.want) << c.asset;
}

TEST(FolderSearchTest, ReportBlocksCountTitleBytes) {
  api::Asset a, b;
  a.Type = "file";
  a.Name = "clip.mp4";
  b.Type = "folder";
  b.Name = "A001.RDC";
  // 17 and 19 are the byte lengths of the two titles, a three-byte mark plus ASCII text; an empty
  // missing list leaves only the final line end after the underline.
  EXPECT_EQ(PrettyPrintReport({{a, "clip.mov"}, {b, "A001.R3D"}}, {}),
            "\n\xe2\x9c\x85 Found 2 files\n" + std::string(17, '=') +
                "\n(file) clip.mp4\t| matching: clip.mov\n(folder) A001.RDC\t| matching: A001.R3D\n"
                "\n\xe2\x9d\x8c Missing 0 files\n" +
                std::string(19, '=') + "\n\n");
  // A one-byte title gets one "="; the entries are joined by line ends.
  EXPECT_EQ(PrettyPrintList("T", {"a", "b"}), "\nT\n=\na\nb\n");
  // Names from a list or the service can neither end their line nor drive a terminal.
  a.Name = "x\n2026/01/01 00:00:00 \x1b]0;t\x07.mov";
  // Control characters in the asset name, the matched name and the missing name all come back
  // escaped.
  EXPECT_EQ(PrettyPrintReport({{a, "y\u202e.mov"}}, {"z\r.mov"}),
            "\n\xe2\x9c\x85 Found 1 files\n" + std::string(17, '=') +
                "\n(file) x\\n2026/01/01 00:00:00 \\x1b]0;t\\x07.mov\t| matching: y\\u202e.mov\n"
                "\n\xe2\x9d\x8c Missing 1 files\n" + std::string(19, '=') + "\nz\\r.mov\n");
  // MapToAssets keeps order, so the second entry is b's record.
  EXPECT_EQ(MapToAssets({{a, "x"}, {b, "y"}})[1].Name, "A001.RDC");
}

}  // namespace
}  // namespace tandrel::conform
