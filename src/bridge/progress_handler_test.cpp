#include "bridge/progress_handler.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/manual_clock.h"

namespace tandrel::bridge {
namespace {

using namespace std::chrono_literals;
using transfer::ItemProgress;
using transfer::State;

struct Sent {
  std::string type;
  std::string data;
};

class ProgressHandlerTest : public ::testing::Test {
 protected:
  ProgressHandler handler_{[this](std::string type, json::Encodable data) {
                             std::string out;
                             json::Writer w(out);
                             data.EncodeTo(w);
                             sent_.push_back({type, out});
                           },
                           [this] { return now_; }};
  Clock::time_point now_ = Clock::time_point(100s);
  std::vector<Sent> sent_;

  static ItemProgress Item(std::string asset, State state, int64_t bytes, int64_t size = 100) {
    ItemProgress p;
    p.AssetID = std::move(asset);
    p.State = state;
    p.Bytes = bytes;
    p.Size = size;
    return p;
  }
};

TEST_F(ProgressHandlerTest, MovingBytesAreLimitedPerAssetAndEverythingElsePasses) {
  struct Step {
    Clock::duration advance;
    ItemProgress item;
    bool sent;
  };
  ItemProgress folder = Item("f", State::Complete, 0);
  folder.IsFolder = true;
  const Step steps[] = {
      {0ms, Item("a", State::Downloading, 10), true},
      {100ms, Item("a", State::Downloading, 20), false},  // too soon after the first
      {0ms, Item("b", State::Downloading, 10), true},     // another asset is not held back
      {1ms, Item("a", State::Downloading, 100), true},    // the full size passes at once
      {1ms, Item("a", State::Downloading, 30), false},    // ...and did not reset the clock
      {1ms, Item("a", State::PartsComplete, 100), true},
      {1ms, Item("a", State::Error, 10), true},
      {1ms, Item("a", State::Started, 0), true},
      {400ms, Item("a", State::Uploading, 40), true},  // 503 ms after the first
      {0ms, folder, false},
  };
  for (const auto& s : steps) {
    now_ += s.advance;
    size_t before = sent_.size();
    handler_.OnItemProgress(s.item);
    EXPECT_EQ(sent_.size() - before, s.sent ? 1u : 0u)
        << s.item.AssetID << " " << s.item.Bytes << " state " << static_cast<int>(s.item.State);
  }
  for (const auto& s : sent_) EXPECT_EQ(s.type, "track-file-progress");
}

TEST_F(ProgressHandlerTest, JobProgressIsNeverDropped) {
  transfer::JobProgress job;
  job.ID = "j";
  for (int i = 0; i < 3; ++i) handler_.OnJobProgress(job);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0].type, "job-progress");
  EXPECT_NE(sent_[0].data.find(R"("jobId":"j")"), std::string::npos);
}

TEST_F(ProgressHandlerTest, RateValuesAreFixedWhenHandedOver) {
  auto clock = std::make_shared<tandrel::testing::ManualClock>();
  auto rate = transfer::TransferRate::NewTransferRateWithInterval(1s, clock);
  clock->Advance(2s);
  rate->Update(2000, 10000);  // 1000 bytes per second, 8 s left
  ItemProgress p = Item("a", State::Complete, 100);
  p.TransferRate = rate;
  std::vector<json::Encodable> kept;
  ProgressHandler keeping([&](std::string, json::Encodable data) { kept.push_back(data); });
  keeping.OnItemProgress(p);
  clock->Advance(2s);
  rate->Update(10000, 10000);  // the transfer goes on after the hand-over
  ASSERT_EQ(kept.size(), 1u);
  std::string out;
  json::Writer w(out);
  kept[0].EncodeTo(w);
  EXPECT_NE(out.find(R"("transferRate":{"bytesPerSecond":1000,"remainingTime":8})"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace tandrel::bridge
