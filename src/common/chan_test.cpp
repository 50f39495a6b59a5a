#include "common/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// Long enough for a started thread to reach its blocking call; correctness never depends on it,
// only on which path of the race a test exercises.
constexpr auto kSettle = 20ms;

TEST(ChanTest, SendReturnsOnlyAfterTheValueWasTaken) {
  Chan<std::unique_ptr<int>> ch;  // move-only values pass through
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(std::make_unique<int>(7)));
    returned = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(returned);
  auto got = ch.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 7);
  sender.join();
  EXPECT_TRUE(returned);

  // Without a taker a bounded send gives up.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(ch.Send(*ctx, std::make_unique<int>(8)));
}

TEST(ChanTest, BufferedSendWaitsOnlyWhileTheBufferIsFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.Send(1));  // no receiver needed while there is room
  EXPECT_TRUE(ch.Send(2));
  auto [full, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(ch.Send(*full, 9));  // full: a bounded send gives up, and 9 is not kept

  std::thread sender([&] { EXPECT_TRUE(ch.Send(3)); });  // waits for room
  EXPECT_EQ(ch.Receive(), 1);
  sender.join();
  EXPECT_EQ(ch.ReceiveMany(8), (std::vector<int>{2, 3}));

  // Close drops what is buffered and releases a sender waiting for room.
  EXPECT_TRUE(ch.Send(4));
  EXPECT_TRUE(ch.Send(5));
  std::thread blocked([&] { EXPECT_FALSE(ch.Send(6)); });
  std::this_thread::sleep_for(kSettle);
  ch.Close();
  blocked.join();
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

// Waits until `n` senders wait on `ch`.
void AwaitSenders(const Chan<int>& ch, size_t n) {
  while (ch.TEST_WaitingSenders() < n) std::this_thread::sleep_for(1ms);
}

TEST(ChanTest, WaitingSendersAreServedInArrivalOrder) {
  Chan<int> ch;
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&ch, i] { ch.Send(i); });
    AwaitSenders(ch, i + 1);  // sender i waits before sender i+1 starts
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ch.Receive(), i);
  for (auto& t : senders) t.join();

  // ReceiveMany takes waiting senders in the same order, never more than asked for.
  senders.clear();
  for (int i = 0; i < 5; ++i) {
    senders.emplace_back([&ch, i] { EXPECT_TRUE(ch.Send(i)); });
    AwaitSenders(ch, i + 1);
  }
  std::vector<int> got;
  while (got.size() < 5) {
    auto batch = ch.ReceiveMany(3);
    ASSERT_FALSE(batch.empty());
    EXPECT_LE(batch.size(), 3u);
    got.insert(got.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto& t : senders) t.join();
  ch.Close();
  EXPECT_TRUE(ch.ReceiveMany(3).empty());
}

TEST(ChanTest, CloseWakesWaitingReceiversAndSenders) {
  Chan<int> receiving;
  std::optional<int> got = -1;
  std::thread receiver([&] { got = receiving.Receive(); });
  std::this_thread::sleep_for(kSettle);
  receiving.Close();
  receiver.join();
  EXPECT_FALSE(got.has_value());

  Chan<int> sending;
  std::atomic<int> sent{-1};
  std::thread sender([&] { sent = sending.Send(5); });
  std::this_thread::sleep_for(kSettle);
  sending.Close();
  // The waiting sender's value is not handed out once the channel is closed.
  EXPECT_FALSE(sending.Receive().has_value());
  sender.join();
  EXPECT_EQ(sent, 0);

  EXPECT_TRUE(sending.Closed());
  EXPECT_FALSE(sending.Send(6));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(sending.Receive(*ctx).has_value());
}

TEST(ChanTest, EndedContextWithdrawsTheValue) {
  Chan<int> ch;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> sent{-1};
  std::thread sender([&, &ctx = ctx] { sent = ch.Send(*ctx, 1); });
  std::this_thread::sleep_for(kSettle);
  cancel();
  sender.join();
  EXPECT_EQ(sent, 0);
  EXPECT_FALSE(ch.Send(*ctx, 2));  // an ended context does not wait at all

  // Neither withdrawn value reaches a later receiver: the next value is the next send.
  std::thread next([&] { ch.Send(3); });
  EXPECT_EQ(ch.Receive(), 3);
  next.join();

  auto [rctx, rcancel] = Context::WithCancel(Context::Background());
  std::optional<int> got = -1;
  std::thread receiver([&, &rctx = rctx] { got = ch.Receive(*rctx); });
  std::this_thread::sleep_for(kSettle);
  rcancel();
  receiver.join();
  EXPECT_FALSE(got.has_value());
}

TEST(ChanTest, EveryValueIsDeliveredExactlyOnceUnderContention) {
  // Senders whose short deadlines race with busy receivers: every value whose Send reported
  // success is received once, and no withdrawn value is received at all.
  constexpr int kSenders = 4, kPerSender = 400, kReceivers = 3;
  Chan<int> ch;
  std::vector<std::vector<int>> delivered(kSenders), received(kReceivers);
  std::vector<std::thread> receivers, senders;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&, r] {
      while (auto v = ch.Receive()) received[r].push_back(*v);
    });
  }
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        int v = s * kPerSender + i;
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), (i % 3) * 20us);
        if (ch.Send(*ctx, v)) delivered[s].push_back(v);
      }
    });
  }
  for (auto& t : senders) t.join();
  ch.Close();
  for (auto& t : receivers) t.join();

  std::vector<int> want, got;
  for (auto& d : delivered) want.insert(want.end(), d.begin(), d.end());
  for (auto& r : received) got.insert(got.end(), r.begin(), r.end());
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_FALSE(want.empty());
}

}  // namespace
}  // namespace tandrel
