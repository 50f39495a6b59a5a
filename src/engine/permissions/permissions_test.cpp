/*
 * Tests the permission checks in three layers. CanDownload is checked with assets built in memory.
 * The account rules are checked with accounts built in memory. CanUpload runs end to end against
 * an API emulator, where each case creates its own account, team and project and then checks the
 * order in which refusals are found.
 */
#include "engine/permissions/permissions.h"

#include <gtest/gtest.h>

#include "engine/api/credentials.h"
#include "engine/client/api_client.h"
#include "engine/transfer/errors.h"
#include "testing/emulator_control.h"

namespace tandrel::permissions {
namespace {

using json = nlohmann::json;

// A watermarked video with no download URLs; the cases below change one field each.
api::Asset WatermarkedVideo() {
  api::Asset a;
  a.ID = "v1";
  a.Name = "clip.mov";
  a.Filetype = "video/mp4";
  a.IsSessionWatermarked = true;
  return a;
}

TEST(CanDownloadTest, Refusals) {
  struct Case {
    const char* name;
    api::Asset asset;
    api::ProxyResolution resolution;
    // code is the expected error code, 400 or 500; cause is compared only when it is non-empty.
    int code;  // 0: allowed
    std::string cause;
  };
  api::Asset withOriginal = WatermarkedVideo();
  withOriginal.Original = "https://o";
  api::Asset image = WatermarkedVideo();
  image.Filetype = "image/png";
  api::Asset proxied = WatermarkedVideo();
  proxied.Downloads = {{"h264_720", "https://p"}};
  // Both "" and "original" count as the original resolution. A watermarked asset with an original
  // URL, or one that is not a video, is judged only by whether a URL exists.
  std::vector<Case> cases = {
      {"watermarked original", WatermarkedVideo(), "", 400,
       "The project is watermarked. Missing permissions to download 'clip.mov' (ID: v1)"},
      {"watermarked original by name", WatermarkedVideo(), "original", 400, ""},
      {"watermarked proxy is only missing", WatermarkedVideo(), "highest", 500,
       "No proxy file download url available for 'clip.mov' (ID: v1)"},
      {"watermarked with its original", withOriginal, "", 0, ""},
      {"watermarked image", image, "", 500,
       "Download url for the original file is not available for 'clip.mov' (ID: v1)"},
      {"proxy present", proxied, "highest", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto allowed = CanDownload(c.asset, c.resolution);
    if (c.code == 0) {
      EXPECT_TRUE(allowed) << allowed.error().Message();
      continue;
    }
    ASSERT_FALSE(allowed);
    const Error* err = &allowed.error();
    EXPECT_EQ(err->Code(), c.code);
    // The error's code and its TransferFailure kind must agree: 400 for the watermark refusal, 500
    // for a missing URL.
    EXPECT_EQ(transfer::TransferFailureOf(*err), c.code == 400
                                                     ? transfer::TransferFailure::kAssetWatermarked
                                                     : transfer::TransferFailure::kDownloadURL);
    // Both kinds of failure carry the reason as their cause.
    ASSERT_TRUE(err->Cause());
    if (!c.cause.empty()) {
      EXPECT_EQ(err->Cause()->Message(), c.cause);
    }
  }
}

TEST(UploadRulesTest, AccountLimits) {
  struct Case {
    const char* name;
    int64_t fileLimit, filesCounted, storageLimit, storageUsed;
    bool enterprise;
    int64_t files, bytes;
    std::string error;
  };
  const std::string files = "The file count exceeds the account's total file limit";
  const std::string bytes =
      "The total size of the upload exceeds the account's total storage limit";
  std::vector<Case> cases = {
      {"reaching the file limit", 100, 90, 0, 0, false, 10, 0, ""},
      {"passing the file limit", 100, 90, 0, 0, false, 11, 0, files},
      {"no file limit", 0, 1'000'000, 0, 0, false, 5, 0, ""},
      {"reaching the storage limit", 0, 0, 1000, 900, false, 1, 100, bytes},
      {"under the storage limit", 0, 0, 1000, 900, false, 1, 99, ""},
      {"enterprise", 1, 5, 10, 50, true, 10, 100, ""},
      {"overflowing sum", 10, INT64_MAX, 0, 0, false, 1, 0, files},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Account a;
    a.Plan.LifetimeFileLimit = c.fileLimit;
    a.LifetimeFileCount = c.filesCounted;
    a.Subscription.TotalStorageLimit = c.storageLimit;
    a.Storage = c.storageUsed;
    a.Plan.Enterprise = c.enterprise;
    auto allowed = HasBlockedUpload(a, c.files, c.bytes);
    EXPECT_EQ(allowed ? "" : allowed.error().Message(), c.error);
  }
}

TEST(UploadRulesTest, UnpaidBeforeLockedWithTheSupportAddress) {
  api::Account a;
  a.DisplayName = "Acme";
  // A fresh account has no unpaid or locked dates, so it passes.
  EXPECT_TRUE(HasUnpaidOrLockedAccount(a));
  a.LockedAt = std::chrono::system_clock::now();
  EXPECT_EQ(HasUnpaidOrLockedAccount(a).error().Message(),
            "'Acme' account is locked. Can not upload to a locked account. Please reach out to " +
                std::string(kDefaultSupportEmail));
  a.UnpaidAt = std::chrono::system_clock::now();
  SetSupportEmail("help@example.org");
  // Once unpaid is also set, the unpaid text wins, and it uses the newly set support address.
  EXPECT_EQ(HasUnpaidOrLockedAccount(a).error().Message(),
            "Unpaid account 'Acme'. Can not upload to a locked account. Please reach out to "
            "help@example.org");
  // Puts the process-wide address back, so later tests see the default again.
  SetSupportEmail(kDefaultSupportEmail);
}

class CanUploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One emulator control is shared by the whole suite and created once; each test resets it in
    // SetUp.
    control_ = new testing::EmulatorControl();
    control_->UseForApi();
  }
  void SetUp() override {
    // Every test starts from an emulator reset with credentials and a new client built for it.
    control_->ResetWithCredentials();
    client_ = client::NewTandrelClient(control_->env(), {});
  }
  // The root folder of a new project with the given project and account settings.
  std::string folder(json projectSpec, json accountSpec) {
    // Creates an account from accountSpec, a team in it, and a project in that team, and returns
    // the project's root folder ID.
    json account = control_->Call("POST", "/accounts", accountSpec);
    json team = control_->Call("POST", "/teams", {{"account_id", account["id"]}});
    projectSpec["team_id"] = team["id"];
    return control_->Call("POST", "/projects", projectSpec)["root_asset_id"];
  }

  static testing::EmulatorControl* control_;
  client::ClientPtr client_;
};

testing::EmulatorControl* CanUploadTest::control_ = nullptr;

TEST_F(CanUploadTest, RulesInOrder) {
  auto ctx = Context::Background();
  // Ten files against a lifetime limit of 10 are allowed, because reaching the limit exactly
  // passes.
  EXPECT_TRUE(
      CanUpload(ctx, folder(json::object(), {{"lifetime_file_limit", 10}}), 10, 5, client_));

  // Eleven files pass the limit of 10, which gives the file count refusal.
  auto err = CanUpload(ctx, folder(json::object(), {{"lifetime_file_limit", 10}}), 11, 5, client_);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "The file count exceeds the account's total file limit");

  err = CanUpload(
      ctx,
      folder(json::object(), {{"display_name", "Acme"}, {"locked_at", "2024-01-01T00:00:00Z"}}), 1,
      1, client_);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Message().starts_with("'Acme' account is locked."));

  // An archived project is refused before the account is fetched.
  control_->Call("DELETE", "/requests");
  err = CanUpload(ctx, folder({{"archived_at", "2024-01-01T00:00:00Z"}}, json::object()), 1, 1,
                  client_);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "Can not upload assets to an archived project");
  // No request under /v2/teams/ was recorded, so the account was never fetched for the archived
  // project.
  EXPECT_TRUE(control_->Requests("/v2/teams/").empty());

  err = CanUpload(ctx, "no-such-folder", 1, 1, client_);
  ASSERT_FALSE(err);
  // rfind at position 0 checks only the start of the message: the project fetch prefix, a newline,
  // then the cause from the emulator's 404 response.
  EXPECT_EQ(err.error().Message().rfind("Can not check upload permissions. Failed to fetch "
                                        "project data. Please try again.\n[404] "
                                        "/v2/assets/no-such-folder\n",
                                        0),
            0u)
      << err.error().Message();
}

}  // namespace
}  // namespace tandrel::permissions
