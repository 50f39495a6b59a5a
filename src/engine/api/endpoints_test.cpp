// The service endpoints: request forms against a recording fake client, listings and records
// against the emulator through the real client.
#include <gtest/gtest.h>

#include <mutex>

#include "common/format.h"
#include "engine/api/account.h"
#include "engine/api/assets.h"
#include "engine/api/assets_graphql.h"
#include "engine/api/credentials.h"
#include "engine/api/project.h"
#include "engine/api/reviewlinks.h"
#include "engine/api/search.h"
#include "engine/client/api_client.h"
#include "engine/client/client_failure.h"
#include "engine/client/review_link_headers.h"
#include "testing/emulator_control.h"
#include "testing/fake_client.h"

namespace tandrel::api {
namespace {

using json = nlohmann::json;

// Records requests; answers each with the next canned body (or an error), decoded into the
// caller's target as the real client does.
class FakeClient : public testing::FakeClientBase {
 public:
  // One recorded request; params stays empty for GET.
  struct Call {
    std::string method, endpoint;
    client::Params params;
  };
  std::vector<std::string> answers;  // bodies, in order
  std::optional<Error> failEvery;    // returned by every call when set
  std::vector<Call> calls;

  // Records the call under the lock. failEvery overrides any canned body. After that, each call
  // takes the next canned body.
  client::Reply answer(std::string method, const std::string& endpoint,
                       const client::Params& params, const client::ResultTarget& target) {
    std::lock_guard lock(mu_);
    calls.push_back({std::move(method), endpoint, params});
    if (failEvery) return Fail(*failEvery);
    // Once the canned bodies run out, every call gets an empty 200, so delete batches succeed.
    std::string body = next_ < answers.size() ? answers[next_++] : "";
    if (body.empty()) return client::HttpResponse{200, {}, body};
    // A body with nowhere to decode it into counts as an error.
    if (!target) return Fail("unexpected body");
    return testing::Answer(std::move(body), target);
  }
  client::Reply Delete(const ContextPtr&, const std::string& e, const client::Params& p,
                       const client::ResultTarget& t) override {
    return answer("DELETE", e, p, t);
  }
  client::Reply Get(const ContextPtr&, const std::string& e,
                    const client::ResultTarget& t) override {
    return answer("GET", e, std::nullopt, t);
  }
  client::Reply Post(const ContextPtr&, const std::string& e, const client::Params& p,
                     const client::ResultTarget& t) override {
    return answer("POST", e, p, t);
  }
  // The REST children listing is only exercised against the emulator, never with this client.
  client::PageQueue PaginatedGet(const ContextPtr&, const std::string&) override { return nullptr; }
  client::PageQueue PaginatedPost(const ContextPtr&, const std::string& e,
                                  const client::Params& p) override {
    std::lock_guard lock(mu_);
    calls.push_back({"POST", e, p});
    // An already closed queue makes the upload status listing end without delivering a page.
    auto q = std::make_shared<Chan<client::Page>>();
    q->Close();
    return q;
  }

 private:
  std::mutex mu_;
  size_t next_ = 0;
};

// Reads until the queue is closed; with no context given, it blocks for as long as the producer
// runs.
std::vector<AssetsPage> drain(const AssetQueue& q) {
  std::vector<AssetsPage> pages;
  while (auto p = q->Receive()) pages.push_back(std::move(*p));
  return pages;
}

TEST(EndpointFormsTest, BatchDeleteSendsBatchesOf49) {
  // The sizes cover an empty list, one ID, an exactly full batch, one ID over, and two full
  // batches plus a remainder (100 gives 49, 49, 2).
  for (size_t n : {0, 1, 49, 50, 100}) {
    SCOPED_TRACE(n);
    auto fake = std::make_shared<FakeClient>();
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(Sprintf("a%zu", i));
    // Every request succeeds here, because the canned answers are empty and each call gets an
    // empty 200.
    EXPECT_TRUE(DeleteAssets(Context::Background(), ids, fake));
    std::vector<size_t> sizes;
    for (const auto& call : fake->calls) {
      EXPECT_EQ(call.method, "DELETE");
      EXPECT_EQ(call.endpoint, "/v2/batch/assets");
      sizes.push_back(json::parse(*call.params)["batch"].size());
    }
    std::vector<size_t> want;
    for (size_t left = n; left > 0; left -= std::min<size_t>(left, 49)) {
      want.push_back(std::min<size_t>(left, 49));
    }
    EXPECT_EQ(sizes, want);
  }
  auto fake = std::make_shared<FakeClient>();
  (void)DeleteAssets(Context::Background(), {"x", "y"}, fake);
  // The exact bytes of the body, which fixes both the key names and the order of the IDs.
  EXPECT_EQ(*fake->calls[0].params, R"({"batch":[{"id":"x"},{"id":"y"}]})");
  fake->failEvery = Error("[500] boom");
  // With a single ID there is one batch, so its error is the one returned.
  EXPECT_EQ(DeleteAssets(Context::Background(), {"x"}, fake).error().Message(), "[500] boom");
}

TEST(EndpointFormsTest, RequestBodies) {
  auto fake = std::make_shared<FakeClient>();
  // The calls are indexed in order: the upload status request is call 0, the search request is
  // call 1 and the creation request is call 2.
  drain(GetUploadStatus(Context::Background(), {"x", "y"}, fake));
  EXPECT_EQ(fake->calls[0].endpoint, "/v2/batch/assets/upload_status");
  EXPECT_EQ(*fake->calls[0].params, R"({"asset_ids":["x","y"],"page_size":500})");

  search::Options options;
  options.AccountID = "acc";
  options.Filter = {{"type", "file"}};
  options.IncludeSharedProjects = true;
  options.PageSize = 10;
  options.ProjectID = "p";
  fake->answers = {R"([{"id":"f1","filesize":-4}])"};
  auto found = search::Asset(Context::Background(), "clip", options, fake);
  ASSERT_TRUE(found);
  // The negative size survives, which shows search results skip cleaning, unlike the REST
  // listings.
  EXPECT_EQ(found->at(0).Filesize, -4);  // search results are not cleaned
  EXPECT_EQ(*fake->calls[1].params,
            R"({"account_id":"acc","filter":{"type":"file"},"shared_projects":true,)"
            R"("page_size":10,"project_id":"p","q":"clip"})");

  Asset folder;
  folder.Name = "F";
  folder.Type = kAssetTypeFolder;
  fake->answers.push_back(R"({"id":"new","upload_urls":["u"]})");
  auto created = CreateAsset(Context::Background(), folder, "parent", fake);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->UploadURLs, std::vector<std::string>{"u"});
  EXPECT_EQ(fake->calls[2].endpoint, "/v2/assets/parent/children");
  // An empty checksums object is sent even though the test never set one.
  EXPECT_EQ(*fake->calls[2].params, R"({"checksums":{},"name":"F","type":"folder"})");

  // The GraphQL flavour does nothing where it has no form, and never hands out a null queue.
  auto gql = Context::WithValue(Context::Background(), kServerContextKey,
                                ServerContext(kGraphQLServerContext));
  size_t before = fake->calls.size();
  EXPECT_FALSE(GetAsset(gql, "a", fake));
  EXPECT_TRUE(DeleteAssets(gql, {"a"}, fake));
  EXPECT_TRUE(drain(GetUploadStatus(gql, {"a"}, fake)).empty());
  // The unchanged count shows that the GraphQL context sent no request at all.
  EXPECT_EQ(fake->calls.size(), before);
}

TEST(EndpointFormsTest, PageConversion) {
  struct Case {
    const char* name;
    client::Page page;
    bool reviewLink;
    std::string error;
    std::vector<std::string> ids;
  };
  // An error of "*" accepts any error, and an empty error expects none. The review link cases skip
  // items whose asset is null and items that carry no asset field.
  std::vector<Case> cases = {
      {"error page", {Error("[403] Forbidden | /x"), ""}, false, "[403] Forbidden | /x", {}},
      {"object instead of list", {std::nullopt, R"({"id":"a"})"}, false, "*", {}},
      {"assets", {std::nullopt, R"([{"id":"a","frames":-1},{"id":"b"}])"}, false, "", {"a", "b"}},
      {"empty answer", {std::nullopt, "null"}, false, "", {}},
      {"items",
       {std::nullopt, R"([{"asset":{"id":"a"}},{"asset":null},{"id":"i"}])"},
       true,
       "",
       {"a"}},
      {"items without assets", {std::nullopt, R"([{"asset":null}])"}, true, "", {}},
      {"items not a list", {std::nullopt, R"("x")"}, true, "*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssetsPage page = c.reviewLink ? reviewlinks::NewAssetsPage(c.page) : v2::NewAssetsPage(c.page);
    if (c.error.empty()) {
      EXPECT_FALSE(page.Err);
    } else if (c.error != "*") {
      EXPECT_EQ(page.Err->Message(), c.error);
    } else {
      EXPECT_TRUE(page.Err);
    }
    std::vector<std::string> ids;
    for (const auto& a : page.Assets) {
      ids.push_back(a.ID);
      // A frame count of -1 in the input has to come out at zero or above.
      EXPECT_GE(a.Frames, 0);
    }
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(EndpointFormsTest, GraphQLAnswers) {
  auto fake = std::make_shared<FakeClient>();
  fake->answers = {R"({"errors":[{"message":"a"},{"message":"b"}]})"};
  client::graphql::Pagination unused;
  auto reply =
      client::graphql::Request(Context::Background(), "{}", client::DecodeInto(unused), *fake);
  ASSERT_FALSE(reply);
  // Several GraphQL error messages are joined with newlines, and the error is tagged as a GraphQL
  // failure.
  EXPECT_EQ(reply.error().Message(), "a\nb");
  EXPECT_EQ(client::ClientFailureOf(reply.error()), client::ClientFailure::kGraphQL);

  // Page 2 of 3 asks for page 3 next; the last page ends the listing.
  fake = std::make_shared<FakeClient>();
  // The second answer has an empty result but is still delivered, which is why two pages come
  // back.
  fake->answers = {
      R"({"data":{"assetChildren":{"pagination":{"pageNumber":2,"totalPages":3},"result":[{"id":"x","name":"X"}]}}})",
      R"({"data":{"assetChildren":{"pagination":{"pageNumber":3,"totalPages":3},"result":[]}}})"};
  auto pages = drain(graphql::GetAssets(Context::Background(), "folder", fake));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].Assets.at(0).Name, "X");
  ASSERT_EQ(fake->calls.size(), 2u);
  auto second = json::parse(*fake->calls[1].params);
  EXPECT_EQ(second["variables"]["pagination"]["pageNumber"], 3);
  EXPECT_EQ(second["operationName"], "GetAssets");
  EXPECT_EQ(json::parse(*fake->calls[0].params)["variables"]["folderAssetId"], "folder");
  // The payload starts with operationName and then query, which shows the member order of the
  // encoded request.
  EXPECT_EQ(fake->calls[0].params->rfind(R"({"operationName":"GetAssets","query":"query )", 0), 0u);
}

class EndpointsTest : public ::testing::Test {
 protected:
  // One emulator serves the whole suite; the first step points the API at it.
  static void SetUpTestSuite() {
    control_ = new testing::EmulatorControl();
    control_->UseForApi();
  }
  void SetUp() override {
    // Each test starts from a reset emulator holding credentials and gets a fresh real client.
    control_->ResetWithCredentials();
    client_ = client::NewTandrelClient(control_->env(), {});
  }
  // Creates a one-byte file under the given parent through the emulator's control calls; extra
  // fields are passed through.
  json file(const std::string& parent, const std::string& name, json fields = json::object()) {
    fields["parent_id"] = parent;
    fields["name"] = name;
    fields["content"] = "x";
    return control_->Call("POST", "/files", fields);
  }

  static testing::EmulatorControl* control_;
  client::ClientPtr client_;
  ContextPtr ctx_ = Context::Background();
};

testing::EmulatorControl* EndpointsTest::control_ = nullptr;

TEST_F(EndpointsTest, ChildrenListingDeliversEveryPage) {
  json proj = control_->Call("POST", "/projects", {{"name", "P"}});
  std::string root = proj["root_asset_id"];
  // The names are created out of order so that the expected result proves the listing sorts them.
  for (const char* name : {"c", "a", "e", "b", "d"}) file(root, name);
  // Small pages whose next-page URLs hold the listing's own raw comma (sort=name,id).
  control_->Settings({{"max_page_size", 2}, {"link_raw_commas", true}});
  std::vector<std::string> names;
  for (const auto& page : drain(GetAssets(ctx_, root, client_))) {
    ASSERT_FALSE(page.Err) << page.Err->Message();
    for (const auto& a : page.Assets) names.push_back(a.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  auto gql = Context::WithValue(ctx_, kServerContextKey, ServerContext(kGraphQLServerContext));
  names.clear();
  for (const auto& page : drain(GetAssets(gql, root, client_))) {
    ASSERT_FALSE(page.Err) << page.Err->Message();
    for (const auto& a : page.Assets) names.push_back(a.Name);
  }
  // Only the count is checked for the GraphQL listing, because it is not sorted by name.
  EXPECT_EQ(names.size(), 5u);
}

TEST_F(EndpointsTest, LookupsAndRecords) {
  // The negative storage value is expected to read back as 0 after cleaning.
  json proj = control_->Call("POST", "/projects", {{"name", "P"}, {"storage", -5}});
  std::string root = proj["root_asset_id"];
  json stack = control_->Call("POST", "/version_stacks",
                              {{"parent_id", root},
                               {"name", "S"},
                               {"versions", {{{"content", "1"}}, {{"content", "22"}}}}});
  auto got = GetAsset(ctx_, stack["id"], client_);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->CoverAsset);
  // The two versions have contents "1" and "22", so a size of 2 shows the main asset is the
  // version holding "22".
  EXPECT_EQ(MainAsset(*got).Filesize, 2);

  auto p = GetProjectByAssetID(ctx_, root, client_);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->ID, proj["id"]);
  EXPECT_EQ(p->Storage, 0);

  json account =
      control_->Call("POST", "/accounts",
                     {{"storage", -7}, {"total_storage_limit", -1}, {"display_name", "Acme"}});
  json team = control_->Call("POST", "/teams", {{"account_id", account["id"]}});
  auto a = GetAccountByTeamID(ctx_, team["id"], client_);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->DisplayName, "Acme");
  EXPECT_EQ(a->Storage, 0);
  // Both negative account values, -7 and -1, are expected to come back as 0.
  EXPECT_EQ(a->Subscription.TotalStorageLimit, 0);

  auto missing = GetAccountByTeamID(ctx_, "nope", client_);
  ASSERT_FALSE(missing);
  // A failed lookup's message starts with the status and the request path.
  EXPECT_TRUE(missing.error().Message().starts_with("[404] /v2/teams/nope\n"));
}

TEST_F(EndpointsTest, ReviewLinkItemsUseTheLinkCredentials) {
  json proj = control_->Call("POST", "/projects", {{"name", "P"}});
  json f = file(proj["root_asset_id"], "shared.mov");
  json link = control_->Call("POST", "/review_links",
                             {{"asset_ids", {f["id"]}}, {"password", "pw"}, {"empty_items", 2}});
  auto linkCtx = Context::WithValue(ctx_, client::kReviewLinkHeadersKey,
                                    client::ReviewLinkHeaders{link["id"], "pw"});
  auto pages = drain(reviewlinks::GetAssets(linkCtx, link["id"], client_));
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_FALSE(pages[0].Err) << pages[0].Err->Message();
  ASSERT_EQ(pages[0].Assets.size(), 1u);
  EXPECT_EQ(pages[0].Assets[0].Name, "shared.mov");

  auto wrong = Context::WithValue(ctx_, client::kReviewLinkHeadersKey,
                                  client::ReviewLinkHeaders{link["id"], "nope"});
  pages = drain(reviewlinks::GetAssets(wrong, link["id"], client_));
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_TRUE(pages[0].Err);
  EXPECT_TRUE(pages[0].Err->Message().starts_with("[403] Forbidden | /v2/review_links/"));
  // The wrong password must not appear in the error text.
  EXPECT_EQ(pages[0].Err->Message().find("nope"), std::string::npos);
}

}  // namespace
}  // namespace tandrel::api
