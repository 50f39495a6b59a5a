// Part transfers over real HTTPS against the emulator's storage: byte-exact round trips of
// several parts through the managers, both ways.
#include "engine/transfer/part_transfer.h"

#include <gtest/gtest.h>

#include "testing/part_transfer_fixture.h"

namespace tandrel::transfer {
namespace {

using namespace testing;

TEST_F(PartTransferTest, MultiPartRoundTripThroughTheManagersIsByteExact) {
  const std::string data = pattern(23 * MiB + 123);
  fs::path src = dir / "clip.mov";
  WriteWholeFile(src, data);

  // Upload: three parts (the storage's layout for this size), eight at a time.
  json record = CreateUpload(static_cast<int64_t>(data.size()));
  std::vector<std::string> urls = record["upload_urls"];
  ASSERT_EQ(urls.size(), 3u);
  const int64_t uploadPart = (static_cast<int64_t>(data.size()) + 2) / 3;
  MakeManager(TransferType::Upload, 8);
  auto up = MakeJob("up", TransferType::Upload);
  up->AddFile("clip", src.string(), static_cast<int64_t>(data.size()), uploadPart, urls,
              "video/quicktime");
  up->EndFileFetching();
  ASSERT_TRUE(Eventually([&] { return up->IsComplete(); }));
  EXPECT_TRUE(up->Failures().empty()) << up->Failures()[0].cause;
  auto puts = Control("GET", "/requests?kind=storage_put");
  ASSERT_EQ(puts.size(), 3u);
  for (const json& put : puts) {
    EXPECT_EQ(put["headers"]["x-amz-acl"], "private");
    EXPECT_EQ(put["headers"]["content-type"], "video/quicktime");
    EXPECT_EQ(put["headers"]["x-tandrel-client"], "transfer/9.9.9");
    EXPECT_EQ(put["headers"]["user-agent"], "tandrel-transfer/9.9.9");
    EXPECT_FALSE(put["headers"].contains("transfer-encoding"));
  }
  ASSERT_TRUE(Eventually([] { return Control("GET", "/idle")["pending"] == 0; }));
  json stored = Control("GET", "/assets/" + std::string(record["id"]));
  ASSERT_TRUE(stored.contains("object")) << stored.dump();
  EXPECT_TRUE(ReadWholeFile(std::string(stored["object"]["path"])) == data);

  // Download: 4 MiB parts, four at a time, each through its own handle at its offset.
  MakeManager(TransferType::Download, 4);
  auto down = MakeJob("down", TransferType::Download);
  fs::path dst = dir / "copy.mov";
  down->AddFile("copy", dst.string(), static_cast<int64_t>(data.size()), 4 * MiB,
                {sign(record["id"])});
  down->EndFileFetching();
  ASSERT_TRUE(Eventually([&] { return down->IsComplete(); }));
  EXPECT_TRUE(down->Failures().empty());
  EXPECT_TRUE(ReadWholeFile(dst) == data);
  std::set<std::string> ranges;
  for (const json& get : Control("GET", "/requests?kind=storage_get")) ranges.insert(get["range"]);
  EXPECT_EQ(ranges.size(), 6u);
  EXPECT_TRUE(ranges.count("bytes=20971520-24117370"));  // the last part, inclusive end
  EXPECT_EQ(manager->TransfersStats(), Manager::TransferCounts{});

  // Every part reported started first and exactly one final report last.
  std::map<std::string, std::vector<State>> states;
  for (const PartProgress& p : down->Reports()) states[p.ID].push_back(p.State);
  ASSERT_EQ(states.size(), 6u);
  for (auto& [id, seq] : states) {
    EXPECT_EQ(seq.front(), State::Started) << id;
    EXPECT_EQ(seq.back(), State::Complete) << id;
    EXPECT_EQ(std::count(seq.begin(), seq.end(), State::Complete), 1) << id;
  }
}

}  // namespace
}  // namespace tandrel::transfer
