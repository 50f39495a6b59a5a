/*
 * Checks CheckS3ResponseError against hand-built bodies first, then the URL-expired wrapping and
 * the refusal to expand DTD entities. Last it checks real answers from the storage emulator, whose
 * faults are posted to its control endpoint before each request. Each case asserts whether an
 * error came back, whether IsFatalStorageError calls it fatal and its exact text.
 */
#include "engine/transfer/check_s3_response_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/httputils/httputils.h"
#include "engine/transfer/errors.h"
#include "testing/emulator_control.h"

namespace tandrel::transfer {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A well-formed error body with an XML declaration and an extra RequestId element, both of which
// the parser must step over.
std::string S3Error(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
         message + "</Message><RequestId>R1</RequestId></Error>";
}

TEST(CheckS3ResponseErrorTest, Classification) {
  struct Case {
    int status;
    std::string body;
    bool hasError;
    bool fatal;
    std::string text;
  };
  // The shared prefix of unreadable-body texts; the one case with an empty expected text is
  // checked against it under status 400.
  const std::string parseFailure = "S3 error. Failed parsing error message\n";
  // Statuses 200, 206 and 399 succeed whatever the body. 503 stays an internal error even with an
  // AccessDenied body, since the status is tested before the body is read.
  std::vector<Case> cases = {
      {200, "", false, false, ""},
      {206, "<Error><Code>X</Code></Error>", false, false, ""},
      {399, "garbage", false, false, ""},
      {500, "", true, false, "[500] S3 Internal error"},
      {503, S3Error("AccessDenied", "Request has expired"), true, false, "[503] S3 Internal error"},
      {400, S3Error("RequestTimeout", "Idle"), true, false, "[400 RequestTimeout] S3 error. Idle"},
      {400, S3Error("RequestError", "x"), true, false, "[400 RequestError] S3 error. x"},
      {400, S3Error("ResponseTimeout", "x"), true, false, "[400 ResponseTimeout] S3 error. x"},
      {409, S3Error("OperationAborted", "x"), true, false, "[409 OperationAborted] S3 error. x"},
      {400, S3Error("IncompleteBody", "short"), true, true, "[400 IncompleteBody] S3 error. short"},
      // An AccessDenied without "expired" or "denied" (the check is case-sensitive) is fatal.
      {403, S3Error("AccessDenied", "Access Denied"), true, true,
       "[403 AccessDenied] S3 error. Access Denied"},
      {403, S3Error("accessdenied", "expired"), true, true, "[403 accessdenied] S3 error. expired"},
      // Entities are decoded; other elements and the declaration are ignored.
      {404, "<Error><Key>k</Key><Code>NoSuchKey</Code><Message>a &amp; b</Message></Error>", true,
       true, "[404 NoSuchKey] S3 error. a & b"},
      {404, "", true, true, "[404] S3 error without message"},
      {404, " \n<?xml version=\"1.0\"?>\n<!-- nothing -->\n", true, true,
       "[404] S3 error without message"},
      {403, "<html><body>Forbidden</body></html>", true, true,
       "[403] " + parseFailure +
           "expected element type <Error> but have <html>\nfailed to unmarshal error message"},
      {400, "<Error><Code>X</Code>", true, true, ""},  // truncated: a syntax error (text below)
  };
  for (const Case& c : cases) {
    auto got = CheckS3ResponseError(c.status, c.body);
    // `!got` is true when an error came back, so it must equal hasError.
    EXPECT_EQ(!got, c.hasError) << c.status << " " << c.body;
    if (got) continue;
    EXPECT_EQ(IsFatalStorageError(got.error()), c.fatal) << c.status << " " << c.body;
    const std::string text = got.error().Message();
    // An empty expected text marks the truncated body, whose parser description is not pinned;
    // only its start and end are checked.
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    } else {
      EXPECT_TRUE(text.starts_with("[400] " + parseFailure + "XML syntax error")) << text;
      EXPECT_TRUE(text.ends_with("\nfailed to unmarshal error message"));
    }
  }
}

TEST(CheckS3ResponseErrorTest, ExpiredURLIsTheURLExpiredRecord) {
  // One message for each word the expired test looks for, so both of its substring checks are
  // reached.
  for (const char* message : {"Request has expired", "Access denied by policy"}) {
    auto got = CheckS3ResponseError(403, S3Error("AccessDenied", message));
    ASSERT_FALSE(got);
    EXPECT_FALSE(IsFatalStorageError(got.error()));
    EXPECT_TRUE(got.error().Has(StorageFailure::kURLExpired));
    EXPECT_EQ(TransferFailureOf(got.error()), TransferFailure::kURLExpired);
    // The transfer failure's own line comes first, followed by the wrapped "[403] S3 error" cause.
    EXPECT_EQ(got.error().Message(), "[600] The URL is expired\n[403] S3 error");
  }
}

TEST(CheckS3ResponseErrorTest, NoEntityExpansion) {
  // An internal DTD entity is never expanded into the message.
  std::string body =
      "<!DOCTYPE Error [<!ENTITY big \"EXPANDED\">]><Error><Code>X</Code><Message>&big;</Message>"
      "</Error>";
  auto got = CheckS3ResponseError(400, body);
  ASSERT_FALSE(got);
  // The test passes when the entity's replacement text never shows up, whatever the message says
  // instead.
  EXPECT_EQ(got.error().Message().find("EXPANDED"), std::string::npos) << got.error().Message();
}

// The storage's real error answers (the emulator's faults), read as part transfers read them.
TEST(CheckS3ResponseErrorTest, StorageErrorAnswersAreClassified) {
  // Reset first so faults or expired URLs left by earlier tests cannot change these answers.
  tandrel::testing::EmulatorControl control;
  control.Call("POST", "/reset");
  json project = control.Call("POST", "/projects", {{"name", "p"}});
  json file = control.Call("POST", "/files",
                           {{"parent_id", project["root_asset_id"]},
                            {"name", "f.bin"},
                            {"size", 1000},
                            {"fill_seed", 7}});
  const std::string url = control.Call("POST", "/sign", {{"asset_id", file["id"]}})["url"];
  // Short header and stall timeouts, so an answer that never arrives fails within seconds.
  httputils::ClientSettings quick;
  quick.responseHeaderTimeout = 5s;
  quick.stallTimeout = 5s;
  quick.clientID = "transfer/9.9.9";
  auto client = httputils::CreateHTTPClient(quick);
  struct Case {
    json fault;
    bool fatal;
    std::string text;  // the error's text
    bool expired;
  };
  std::vector<Case> cases = {
      {{{"status", 503}}, false, "[503] S3 Internal error", false},
      {{{"status", 400}, {"code", "RequestTimeout"}, {"message", "Idle too long"}},
       false,
       "[400 RequestTimeout] S3 error. Idle too long",
       false},
      {{{"status", 403}, {"code", "AccessDenied"}, {"message", "Access Denied"}},
       true,
       "[403 AccessDenied] S3 error. Access Denied",
       false},
      {{{"status", 403},
        {"body", "<html><body><h1>Forbidden</h1></body></html>"},
        {"content_type", "text/html"}},
       true,
       "[403] S3 error. Failed parsing error message\nexpected element type <Error> but have "
       "<html>\nfailed to unmarshal error message",
       false},
      {{{"status", 404}, {"body", ""}}, true, "[404] S3 error without message", false},
  };
  // Each iteration posts the case's fault aimed at storage GETs and then asks for the first ten
  // bytes through the signed URL.
  for (const Case& c : cases) {
    json rule = c.fault;
    rule["target"] = "storage_get";
    control.Call("POST", "/faults", rule);
    auto req = httputils::CreateHTTPGetRequest(nullptr, url, ByteRange{0, 10});
    auto resp = client->Do(*req);
    // The HTTP exchange itself must succeed; the failure lives in the answer, which is classified
    // from its status and body alone.
    ASSERT_TRUE(resp) << resp.error().Message();
    auto check = CheckS3ResponseError(resp->StatusCode, resp->Body);
    ASSERT_FALSE(check) << c.fault.dump();
    EXPECT_EQ(IsFatalStorageError(check.error()), c.fatal) << c.fault.dump();
    EXPECT_EQ(check.error().Message(), c.text) << c.fault.dump();
  }

  // A URL that really expired.
  control.Call("POST", "/expire_urls");
  // After /expire_urls the same URL is answered with 403, which must come out as the non-fatal
  // URL-expired failure.
  auto req = httputils::CreateHTTPGetRequest(nullptr, url, ByteRange{0, 10});
  auto resp = client->Do(*req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 403);
  auto check = CheckS3ResponseError(resp->StatusCode, resp->Body);
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().Has(StorageFailure::kURLExpired));
  EXPECT_FALSE(IsFatalStorageError(check.error()));
  EXPECT_EQ(check.error().Message(), "[600] The URL is expired\n[403] S3 error");
}

}  // namespace
}  // namespace tandrel::transfer
