// The API client against the local service emulator over real HTTPS: headers, status handling,
// retries on a recorded clock, paging, token renewal, and what error texts and logs may show.
#include "engine/client/api_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/api/credentials.h"
#include "engine/client/client_failure.h"
#include "engine/client/review_link_headers.h"
#include "engine/logger/log_manager.h"
#include "testing/emulator_control.h"
#include "testing/recording_clock.h"

namespace tandrel::client {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ApiClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    control_ = new testing::EmulatorControl();
    control_->UseForApi();
  }

  void SetUp() override {
    // Each test starts from freshly issued credentials; auth_ and refresh_ keep them as issued, so
    // later checks can tell that a renewal replaced them and that no log or error text contains
    // them.
    std::tie(auth_, refresh_) = control_->ResetWithCredentials();
    // The emulator's environment on a clock that records the client's waits.
    auto env = std::make_shared<Env>(*control_->env());
    // Every back-off, pause after renewal and rate-limit wait of the client goes through this
    // clock, so tests compare the list of waits from Take() instead of sleeping through them.
    env->clock = waits_;
    env_ = env;
    // x-extra is the one settings header; it must arrive after the standard headers. The empty
    // options mean no retry limit and the default body cap.
    client_ = CreateTandrelClientWithClient(env_, httputils::CreateHTTPClient(),
                                            {{"x-extra", "yes"}}, {});
    // One directory per process and one log per test name, so JobLog reads only the lines of the
    // running test.
    logDir_ = fs::temp_directory_path() / ("api-client-test-" + std::to_string(::getpid()));
    logID_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(logger::InitWithID(logID_, logDir_.string(), logID_ + ".log"));
    // The context names the job log, which is how the client's log lines reach the file that
    // JobLog reads.
    ctx_ = Context::WithValue(Context::Background(), logger::kContextIDKey, logID_);
  }

  void TearDown() override { logger::Close(logID_); }

  std::string JobLog() {
    std::ifstream in(logDir_ / (logID_ + ".log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Creates a project through the emulator's control channel; tests use its "id" and
  // "root_asset_id" members.
  json project() { return control_->Call("POST", "/projects", {{"name", "P"}}); }

  static testing::EmulatorControl* control_;
  // A new recording clock for each test, so waits from one test never show up in another's Take().
  std::shared_ptr<testing::RecordingClock> waits_ =
      std::make_shared<testing::RecordingClock>(2ms);
  EnvPtr env_;
  std::shared_ptr<APIClient> client_;
  std::string auth_, refresh_;
  fs::path logDir_;
  std::string logID_;
  ContextPtr ctx_;
};

testing::EmulatorControl* ApiClientTest::control_ = nullptr;

TEST_F(ApiClientTest, SendsTheHeaderSetAndANullBody) {
  std::string id = project()["id"];
  json got;
  // The result target parses the body itself; returning an empty Result<void> marks the decoding
  // as successful.
  auto reply = client_->Get(ctx_, "/v2/projects/" + id, [&](std::string_view body) {
    got = json::parse(body);
    return Result<void>();
  });
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(got["id"], id);

  auto reqs = control_->Requests("/v2/projects/");
  // Exactly one recorded request means the call needed no retry and no redirect.
  ASSERT_EQ(reqs.size(), 1u);
  const json& h = reqs[0]["headers"];
  EXPECT_EQ(h["x-tandrel-client"], "transfer/1.2.3");
  // The user-agent is "tandrel-" followed by the same client ID that x-tandrel-client carries.
  EXPECT_EQ(h["user-agent"], "tandrel-transfer/1.2.3");
  EXPECT_EQ(h["x-connection-id"], client_->session());
  EXPECT_EQ(h["accept"], "application/json");
  EXPECT_EQ(h["content-type"], "application/json;charset=UTF-8");
  EXPECT_EQ(h["x-extra"], "yes");
  // The Authorization header carries the stored access token unchanged; the emulator's tokens
  // begin with "Bearer sha256:".
  EXPECT_TRUE(h["authorization"].get<std::string>().starts_with("Bearer sha256:"));
  EXPECT_FALSE(h.contains("x-review-link-id"));
  // A request without parameters still sends a body: the JSON null, whose text "null" is 4 bytes.
  EXPECT_EQ(reqs[0]["body_bytes"], 4);  // null
  EXPECT_EQ(reqs[0]["status"], 200);

  // Review-link credentials ride along when the context names a link, not for an empty ID.
  auto withLink = Context::WithValue(ctx_, kReviewLinkHeadersKey, ReviewLinkHeaders{"rl1", ""});
  (void)client_->Get(withLink, "/v2/projects/" + id, nullptr);  // headers only
  // A link with an empty ID adds neither review-link header, even though it has a password.
  auto emptyLink = Context::WithValue(ctx_, kReviewLinkHeadersKey, ReviewLinkHeaders{"", "pw"});
  (void)client_->Get(emptyLink, "/v2/projects/" + id, nullptr);
  reqs = control_->Requests("/v2/projects/");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1]["headers"]["x-review-link-id"], "rl1");
  // Once the ID is present, x-password goes with it even when the password is empty.
  EXPECT_TRUE(reqs[1]["headers"].contains("x-password"));  // sent even when empty
  EXPECT_FALSE(reqs[2]["headers"].contains("x-review-link-id"));
  EXPECT_FALSE(reqs[2]["headers"].contains("x-password"));
  // All requests of one client share its single x-connection-id.
  EXPECT_EQ(reqs[0]["headers"]["x-connection-id"], reqs[2]["headers"]["x-connection-id"]);
}

TEST_F(ApiClientTest, RetriesTransientAnswersWithBackoff) {
  std::string id = project()["id"];
  // Three 503 answers followed by one 429 on this path: five attempts in all, the fifth of which
  // succeeds.
  control_->Fault({{"target", "api"},
                   {"action", "status"},
                   {"status", 503},
                   {"count", 3},
                   {"path", "/v2/projects/"}});
  control_->Fault({{"target", "api"},
                   {"action", "status"},
                   {"status", 429},
                   {"count", 1},
                   {"path", "/v2/projects/"}});
  auto reply =
      client_->Get(ctx_, "/v2/projects/" + id, [](std::string_view) { return Result<void>(); });
  ASSERT_TRUE(reply) << reply.error().Message();
  // The wait for retry n is 2^n seconds: retries 0 to 3 give 1, 2, 4 and 8 s, one wait after each
  // of the four transient answers.
  EXPECT_EQ(waits_->Take(), (std::vector<Duration>{1s, 2s, 4s, 8s}));
  EXPECT_EQ(control_->Requests("/v2/projects/").size(), 5u);
  std::string log = JobLog();
  // Each transient answer is logged with its status, the number of retries made so far and the
  // request path; the 429, as the fourth failure, shows Retries: 3.
  EXPECT_NE(log.find("[503] Retries: 0 | /v2/projects/" + id), std::string::npos) << log;
  EXPECT_NE(log.find("[503] Retries: 2 | /v2/projects/" + id), std::string::npos);
  EXPECT_NE(log.find("[429] Retries: 3 | /v2/projects/" + id), std::string::npos);
}

TEST_F(ApiClientTest, FinalAnswersReturnAtOnceWithTheirStatus) {
  struct Case {
    int status;
    const char* body;
    std::string error;
    ClientFailure failure;
  };
  // 501 and other 4xx answers give "[status] path", a newline and the body, so an empty 400 body
  // still ends in a newline. A 403 instead gets the fixed text "Forbidden" and leaves its body
  // out.
  std::vector<Case> cases = {
      {501, "not here", "[501] /v2/projects/p1\nnot here", ClientFailure::kRejected},
      {404, "{\"message\":\"gone\"}", "[404] /v2/projects/p1\n{\"message\":\"gone\"}",
       ClientFailure::kRejected},
      {403, "no", "[403] Forbidden | /v2/projects/p1", ClientFailure::kForbidden},
      {400, "", "[400] /v2/projects/p1\n", ClientFailure::kRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    control_->Fault({{"target", "api"},
                     {"action", "status"},
                     {"status", c.status},
                     {"count", 1},
                     {"body", c.body}});
    // The query carries a secret-looking value; none of the expected messages contains it, because
    // texts show the path without its query.
    auto reply = client_->Get(ctx_, "/v2/projects/p1?x=secret-query", nullptr);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Message(), c.error);
    EXPECT_EQ(ClientFailureOf(reply.error()), c.failure);
    EXPECT_EQ(HttpStatusOf(reply.error()), c.status);
  }
  // No answer here was retried, so no back-off was taken.
  EXPECT_TRUE(waits_->Take().empty());
}

// A record with one string member "id", declared through JsonFields so that DecodeInto can fill
// it; an answer with a number under "id" fails to decode.
struct IDRecord {
  std::string id;
  template <class V>
  void JsonFields(V& v) {
    v("id", id);
  }
};

TEST_F(ApiClientTest, MalformedAndHugeAnswersAreErrors) {
  // 30000 opening brackets closed by 30000 closing ones: the nesting must surface as a decoding
  // error, not as a success.
  std::string nested(30000, '[');
  nested += std::string(30000, ']');
  struct Case {
    std::string body;
    std::string error;
    bool target;
    ClientFailure failure = ClientFailure::kUndecodable;
  };
  // The {} case has no target, so any body fails with "no answer body was expected". The last case
  // is 200002 bytes, mostly spaces, which exceeds the 65536-byte cap before anything is decoded.
  std::vector<Case> cases = {
      {"{not json", "[200] /v2/projects/p1\nfailed decoding the answer: ", true},
      {nested, "[200] /v2/projects/p1\nfailed decoding the answer: ", true},
      {"{\"id\": 5}", "[200] /v2/projects/p1\nfailed decoding the answer: ", true},
      {"{}", "[200] /v2/projects/p1\nfailed decoding the answer: no answer body was expected",
       false},
      {std::string(200000, ' ') + "[]", "[200] /v2/projects/p1\nanswer larger than 65536 bytes",
       true, ClientFailure::kTooLarge},
  };
  ClientOptions small;
  // 64 * 1024 = 65536, the size the kTooLarge message names.
  small.maxBody = 64 * 1024;
  auto c = CreateTandrelClientWithClient(env_, httputils::CreateHTTPClient(), {}, small);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    control_->Fault({{"target", "api"},
                     {"action", "status"},
                     {"status", 200},
                     {"count", 1},
                     {"body", tc.body}});
    IDRecord rec;
    // An empty ResultTarget tells the client that no answer body is expected.
    auto reply = c->Get(ctx_, "/v2/projects/p1", tc.target ? DecodeInto(rec) : ResultTarget());
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().Message().starts_with(tc.error)) << reply.error().Message();
    EXPECT_EQ(ClientFailureOf(reply.error()), tc.failure);
    // The error keeps the 200 status of the answer even though the call failed.
    EXPECT_EQ(HttpStatusOf(reply.error()), 200);
  }
  // Neither undecodable nor oversized answers are retried.
  EXPECT_TRUE(waits_->Take().empty());
  // An empty answer is success, with or without a target.
  control_->Fault(
      {{"target", "api"}, {"action", "status"}, {"status", 204}, {"count", 1}, {"body", ""}});
  // A 204 with an empty body succeeds even with no target at all.
  EXPECT_TRUE(c->Get(ctx_, "/v2/projects/p1", nullptr));
}

TEST_F(ApiClientTest, FinalTransportFailuresAreNotRetried) {
  auto ftp = std::make_shared<Env>(*env_);
  ftp->apiUrl = "ftp://127.0.0.1:1";
  // An ftp URL cannot be served by the HTTP client, which is a final transport failure.
  auto reply = CreateTandrelClientWithClient(ftp, httputils::CreateHTTPClient(), {}, {})
                   ->Get(ctx_, "/v2/x", nullptr);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Has(httputils::TransportFailure::kUnsupportedScheme))
      << reply.error().Message();
  // No answer came back, so the error carries status 0.
  EXPECT_EQ(HttpStatusOf(reply.error()), 0);
  EXPECT_TRUE(waits_->Take().empty());
}

TEST_F(ApiClientTest, CancellationEndsEveryWait) {
  // A count of -1 makes every answer a 503, so only the cancel can end the call.
  control_->Fault({{"target", "api"}, {"action", "status"}, {"status", 503}, {"count", -1}});
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  ClientOptions real;  // the product's waits: the cancel must cut them short
  // Built on the emulator's own environment rather than env_, so its waits run on the real clock
  // and not on the recording one.
  auto c =
      CreateTandrelClientWithClient(control_->env(), httputils::CreateHTTPClient(), {}, real);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = Clock::now();
  auto reply = c->Get(ctx, "/v2/projects/p1", nullptr);
  canceller.join();
  // The real back-offs of 1, 2 and 4 s already total 7 s; finishing in under 5 s shows the cancel
  // cut a wait short.
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Has(ContextError::kCanceled)) << reply.error().Message();
}

TEST_F(ApiClientTest, BurstOf401sRenewsOnce) {
  std::string id = project()["id"];
  // Invalidates the issued access tokens, so every following request gets a 401.
  control_->Call("POST", "/expire_tokens");
  // The renewal answers late, so every request has been refused before the new token exists
  // however slowly the threads start (sanitizer builds).
  control_->Fault({{"target", "api"}, {"action", "delay"}, {"path", "/refresh_tokens/"},
                   {"seconds", 1}});
  constexpr int kRequests = 8;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      auto reply =
          client_->Get(ctx_, "/v2/projects/" + id, [](std::string_view) { return Result<void>(); });
      if (reply) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kRequests);
  auto refreshes = control_->Requests("/refresh_tokens/");
  // Eight 401s lead to a single refresh request: the threads that arrive later wait for the
  // renewal already running.
  ASSERT_EQ(refreshes.size(), 1u);
  // The recorded path shows the refresh token as "<redacted>", never the token itself.
  EXPECT_EQ(refreshes[0]["path"], "/v2/auth/refresh_tokens/<redacted>/apply");
  EXPECT_NE(control_->env()->credentials->AccessToken(), auth_);
  EXPECT_NE(control_->env()->credentials->RefreshToken(), refresh_);  // the emulator rotates it
  auto waits = waits_->Take();
  // Each of the eight requests takes the 3 s pause after renewal exactly once before retrying.
  EXPECT_EQ(std::count(waits.begin(), waits.end(), Duration(3s)), kRequests);
  EXPECT_NE(JobLog().find("[401] Renewing expired user credentials"), std::string::npos);

  // Renewal on request keeps the other token when the answer has no new refresh token.
  control_->Settings({{"refresh", "keep"}});
  std::string kept = control_->env()->credentials->RefreshToken();
  client_->RenewAuthToken(Context::Background());
  EXPECT_EQ(control_->env()->credentials->RefreshToken(), kept);
  EXPECT_EQ(control_->Requests("/refresh_tokens/").size(), 2u);
}

TEST_F(ApiClientTest, FailedRenewalsClearCredentialsAndNeverShowTheToken) {
  std::string id = project()["id"];
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string logged;
  };
  // Each case makes the renewal fail in a different way; every one of them must end the request
  // with the same credentials-expired error.
  std::vector<Case> cases = {
      {"refused with 403",
       [] {
         control_->Call("POST", "/refresh_failures", {{"count", 1}, {"status", 403}});
       },
       "Failed renewing user credentials: [403] Forbidden | "
       "/v2/auth/refresh_tokens/<redacted>/apply"},
      {"refused with 401",
       [] {
         control_->Call("POST", "/refresh_failures", {{"count", 1}, {"status", 401}});
       },
       "[401] The refresh token was refused | /v2/auth/refresh_tokens/<redacted>/apply"},
      {"refused with the token in the body",
       [this] {
         // The refusal body echoes the refresh token; the expected log line shows it as
         // "<redacted>".
         control_->Call("POST", "/refresh_failures",
                        {{"count", 1}, {"status", 422}, {"body", "bad token " + refresh_}});
       },
       "[422] /v2/auth/refresh_tokens/<redacted>/apply\n{\"errors\": [{\"code\": 422, "
       "\"title\": \"Unprocessable Entity\", \"detail\": \"bad token <redacted>\"}]"},
      {"answer without a token",
       [] {
         control_->Settings({{"refresh", "no_authorization"}});
       },
       "Failed renewing user credentials: No token returned in the authorization header"},
      {"answer with a body",
       [] {
         control_->Settings({{"refresh", "json_body"}});
       },
       "failed decoding the answer: no answer body was expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case cleared the tokens, so each case starts again from new credentials and a
    // new project.
    std::tie(auth_, refresh_) = control_->ResetWithCredentials();
    id = project()["id"];
    control_->Call("POST", "/expire_tokens");
    // Connection resets on the refresh request: retried, and logged with the path. Two, since
    // libcurl itself resends once on a reused connection that dies before answering.
    control_->Fault(
        {{"target", "api"}, {"action", "reset"}, {"count", 2}, {"path", "refresh_tokens"}});
    c.arrange();
    auto reply = client_->Get(ctx_, "/v2/projects/" + id, nullptr);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Message(),
              "[401] User credentials expired. Failed to renew. Please login and try again");
    // A failed renewal empties both stored tokens.
    EXPECT_EQ(control_->env()->credentials->AccessToken(), "");
    EXPECT_EQ(control_->env()->credentials->RefreshToken(), "");
    std::string log = JobLog();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // The reset on the refresh request is logged as a transport failure with Retries: 0 and the
    // redacted path.
    EXPECT_NE(log.find("[Response Error] Retries: 0 | /v2/auth/refresh_tokens/<redacted>/apply"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(refresh_), std::string::npos) << log;
    // substr(7) drops the 7 characters of "Bearer ", so the search is for the token itself.
    EXPECT_EQ(log.find(auth_.substr(7)), std::string::npos);
    EXPECT_EQ(reply.error().Message().find(refresh_), std::string::npos);
  }
  // Without a refresh token a 401 fails at once, with no renewal.
  control_->Call("DELETE", "/requests");
  auto reply = client_->Get(ctx_, "/v2/projects/" + id, nullptr);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(),
            "[401] User credentials expired. Failed to renew. Please login and try again");
  EXPECT_EQ(ClientFailureOf(reply.error()), ClientFailure::kCredentialsExpired);
  EXPECT_TRUE(control_->Requests("/refresh_tokens/").empty());
}

// Reads every page of a queue; the bodies' "name" members in order.
std::vector<std::string> DrainNames(const PageQueue& q, std::vector<std::string>* errors) {
  // Receive returns nothing once the listing has ended; error pages are collected and skipped, and
  // every other body is a JSON array of objects with "name".
  std::vector<std::string> names;
  while (auto page = q->Receive()) {
    if (page->Err) {
      errors->push_back(page->Err->Message());
      continue;
    }
    for (const auto& a : json::parse(page->Body)) names.push_back(a["name"]);
  }
  return names;
}

TEST_F(ApiClientTest, PagingFollowsLinksWithRawCommasAndWaitsForTheRateLimit) {
  json proj = project();
  std::string root = proj["root_asset_id"];
  for (const char* name : {"e", "d", "c", "b", "a"}) {
    control_->Call("POST", "/files", {{"parent_id", root}, {"name", name}, {"content", "x"}});
  }
  // Pages hold at most 2 entries, so the 5 files take three pages; the emulator writes the next
  // links with raw commas and the http scheme.
  control_->Settings({{"max_page_size", 2}, {"link_raw_commas", true}, {"link_scheme", "http"}});
  // Every page answer reports one remaining request in the rate-limit window, so the client waits
  // before each page after the first.
  control_->Fault({{"target", "api"},
                   {"action", "headers"},
                   {"count", -1},
                   {"path", "/children"},
                   {"headers",
                    {{"x-ratelimit-limit", "10"},
                     {"x-ratelimit-remaining", "1"},
                     {"x-ratelimit-window", "60000"}}}});
  std::vector<std::string> errors;
  auto names = DrainNames(client_->PaginatedGet(ctx_, "/v2/assets/" + root +
                                                          "/children?include_deleted=false&"
                                                          "page_size=500&sort=name,id"),
                          &errors);
  EXPECT_TRUE(errors.empty()) << errors[0];
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  auto reqs = control_->Requests("/children");
  ASSERT_EQ(reqs.size(), 3u);
  // The raw comma in the link survives, so the third request still sorts by "name,id".
  EXPECT_EQ(reqs[2]["query"]["sort"], "name,id");
  // Two waits of 6 s each: one before page two and one before page three, none before the first
  // page.
  EXPECT_EQ(waits_->Take(), (std::vector<Duration>{6s, 6s}));
  EXPECT_NE(JobLog().find("Ratelimit hit, waiting 6s before next HTTP request"), std::string::npos);
}

TEST_F(ApiClientTest, PagingEndsOnErrorsAndForeignLinks) {
  // A failed page is the last one.
  control_->Fault({{"target", "api"}, {"action", "status"}, {"status", 404}, {"count", 1}});
  std::vector<std::string> errors;
  auto names = DrainNames(client_->PaginatedPost(ctx_, "/v2/batch/assets/upload_status",
                                                 R"({"asset_ids":[],"page_size":500})"),
                          &errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("[404] /v2/batch/assets/upload_status\n"));

  // A next page on another host would carry the access token there: the listing ends instead.
  errors.clear();
  control_->Fault({{"target", "api"},
                   {"action", "headers"},
                   {"count", 1},
                   {"headers", {{"Link", "<https://elsewhere.example/steal>; rel=\"next\""}}}});
  names = DrainNames(client_->PaginatedPost(ctx_, "/v2/batch/assets/upload_status",
                                            R"({"asset_ids":[],"page_size":500})"),
                     &errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "The next page's URL is not on the API host | /v2/batch/assets/upload_status");
  // Only the two answered requests: the listing stops before any request to the foreign URL.
  EXPECT_EQ(control_->Requests("/upload_status").size(), 2u);
}

TEST_F(ApiClientTest, PagingEndsOnALinkToAPageAlreadyFetched) {
  // Every answer links back to the page it came from.
  control_->Fault({{"target", "api"}, {"action", "link"}, {"next", "self"}, {"count", -1}});
  std::vector<std::string> errors;
  auto names = DrainNames(client_->PaginatedPost(ctx_, "/v2/batch/assets/upload_status",
                                                 R"({"asset_ids":[],"page_size":500})"),
                          &errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "The next page's URL repeats a page already fetched | "
                       "/v2/batch/assets/upload_status");
  // The repeated link ends the listing before a second request is sent.
  EXPECT_EQ(control_->Requests("/upload_status").size(), 1u);
}

TEST_F(ApiClientTest, RedirectsAreFollowedOnlyOnTheServicesOwnOrigin) {
  json proj = project();
  const std::string id = proj["id"];
  struct Case {
    const char* location;
    bool followed;
  } cases[] = {
      {"foreign", false},  // another host: the credentials would go there
      {"http", false},     // plain http on the same host
      {"self", true},      // the same origin
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    control_->Call("DELETE", "/requests");
    control_->Fault({{"target", "api"},
                     {"action", "redirect"},
                     {"location", c.location == std::string("self") ? control_->env()->apiUrl +
                                                                          "/v2/projects/" + id
                                                                    : c.location},
                     {"count", 1}});
    IDRecord got;
    auto reply = client_->Get(ctx_, "/v2/projects/" + id, DecodeInto(got));
    auto requests = control_->Requests("/v2/projects/");
    if (c.followed) {
      EXPECT_TRUE(reply) << reply.error().Message();
      EXPECT_EQ(got.id, id);
      // Two requests: the one answered with the redirect, and the one that followed it.
      EXPECT_EQ(requests.size(), 2u);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().Message(),
                "[302] /v2/projects/" + id + "\nredirect to another origin refused");
      EXPECT_EQ(got.id, "");
      EXPECT_EQ(requests.size(), 1u);
    }
  }
}

TEST_F(ApiClientTest, ARetryLimitEndsTransientFailures) {
  control_->Fault({{"target", "api"}, {"action", "status"}, {"status", 503}, {"count", -1}});
  ClientOptions limited;
  // With 2 retries a request makes 3 attempts and takes 2 waits before giving up.
  limited.maxRetries = 2;
  auto fromOptions =
      CreateTandrelClientWithClient(env_, httputils::CreateHTTPClient(), {}, limited);
  // The same limit on a view of the unlimited client; the view shares its connection ID.
  for (const ClientPtr& c : {ClientPtr(fromOptions), client_->WithMaxRetries(2)}) {
    control_->Call("DELETE", "/requests");
    auto reply = c->Get(ctx_, "/v2/projects/p1", nullptr);
    ASSERT_FALSE(reply);
    // After the last retry the error names the retry count and keeps the status of the last
    // answer.
    EXPECT_EQ(reply.error().Message(), "[503] /v2/projects/p1\ngave up after 2 retries");
    EXPECT_EQ(ClientFailureOf(reply.error()), ClientFailure::kGaveUp);
    EXPECT_EQ(HttpStatusOf(reply.error()), 503);
    // Take() empties the recorded waits, so each client counts only its own.
    EXPECT_EQ(waits_->Take().size(), 2u);
    EXPECT_EQ(control_->Requests("/v2/projects/p1").size(), 3u);
  }
  // The recorded requests now belong to the view, since each loop pass cleared them; its
  // x-connection-id is still that of client_.
  auto viewed = control_->Requests("/v2/projects/p1");
  ASSERT_FALSE(viewed.empty());
  EXPECT_EQ(viewed[0]["headers"]["x-connection-id"], client_->session());
}

TEST_F(ApiClientTest, AbandonedListingsEndTheirPageTask) {
  json proj = project();
  std::string root = proj["root_asset_id"];
  for (const char* name : {"a", "b", "c"}) {
    control_->Call("POST", "/files", {{"parent_id", root}, {"name", name}, {"content", "x"}});
  }
  // Pages of one entry: a full listing of the three files takes three requests.
  control_->Settings({{"max_page_size", 1}});
  std::string endpoint = "/v2/assets/" + root + "/children?page_size=1";

  // The consumer stops after one page and closes the queue.
  auto q = client_->PaginatedGet(ctx_, endpoint);
  // The first page arrives, then closing the queue must stop the page task.
  ASSERT_TRUE(q->Receive());
  q->Close();
  // The context ends while the task waits to hand over a page nobody takes.
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  // Nobody reads this queue, so with the unbuffered queue the task blocks while handing over its
  // first page until the context ends.
  auto q2 = client_->PaginatedGet(ctx, endpoint);
  std::this_thread::sleep_for(200ms);
  cancel();
  // Polls for up to 2 s (200 times 10 ms) for the task to close the queue.
  for (int i = 0; i < 200 && !q2->Closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(q2->Closed());
  // Neither task fetches further pages.
  std::this_thread::sleep_for(200ms);
  // Two full listings would take six requests; at most three shows that both tasks stopped after
  // the pages they had already fetched.
  EXPECT_LE(control_->Requests("/children").size(), 3u);
}

}  // namespace
}  // namespace tandrel::client
