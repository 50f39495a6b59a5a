/*
 * Tracks a transfer's speed and time left. A live rate recomputes both from the byte count under
 * its mutex, at most once per interval, while a frozen rate only holds the values it was given.
 * Both values are atomics, and Get reads them together under the lock, as JSON encoding does.
 */
#include "engine/transfer/transfer_rate.h"

#include <algorithm>
#include <chrono>

namespace tandrel::transfer {

std::shared_ptr<TransferRate> TransferRate::NewTransferRateWithInterval(Duration minInterval,
                                                                        TimeSourcePtr clock) {
  auto r = std::make_shared<TransferRate>();
  r->live_ = true;
  r->minInterval_ = minInterval;
  r->clock_ = clock ? std::move(clock) : RealTimeSource();
  MutexLock lock(r->mu_);  // not shared yet; taken for the analysis
  r->lastUpdate_ = r->clock_->Now();
  return r;
}

std::shared_ptr<TransferRate> TransferRate::Frozen(Values v) {
  auto r = std::make_shared<TransferRate>();
  r->bytesPerSecond_.store(v.bytesPerSecond, std::memory_order_relaxed);
  r->remainingTime_.store(v.remainingTime, std::memory_order_relaxed);
  return r;
}

void TransferRate::Update(int64_t bytesSent, int64_t bytesTotal) {
  if (!live_) return;
  MutexLock lock(mu_);
  auto now = clock_->Now();
  auto elapsed = now - lastUpdate_;
  // Calls closer together than minInterval change nothing, not even the stored byte count, so the
  // next call measures over the full gap.
  if (elapsed < minInterval_) return;
  int64_t previous = bytesSent_;
  bytesSent_ = bytesSent;
  lastUpdate_ = now;
  // A drop in the byte count resets the baseline but keeps the previous rate and time left.
  if (bytesSent < previous) return;
  double seconds = std::chrono::duration<double>(elapsed).count();
  // For example, 5,000,000 more bytes over 2 s give 2,500,000 B/s. With 10,000,000 bytes still to
  // go, the time left comes to 4 seconds.
  double rate = seconds > 0 ? static_cast<double>(bytesSent - previous) / seconds : 0;
  bytesPerSecond_.store(static_cast<int64_t>(rate), std::memory_order_relaxed);
  int64_t remaining = 0;
  if (rate > 0) {
    // A zero rate leaves the time left at 0 instead of dividing by zero. Sent above total also
    // clamps to 0.
    remaining = std::max<int64_t>(0, static_cast<int64_t>((bytesTotal - bytesSent) / rate));
  }
  remainingTime_.store(remaining, std::memory_order_relaxed);
}

TransferRate::Values TransferRate::Get() const {
  MutexLock lock(mu_);
  return {BytesPerSecond(), RemainingTime()};
}

void EncodeJson(json::Writer& w, const TransferRate& r) {
  auto v = r.Get();
  w.BeginObject();
  w.Key("bytesPerSecond");
  w.Int(v.bytesPerSecond);
  w.Key("remainingTime");
  w.Int(v.remainingTime);
  w.EndObject();
}

void DecodeJson(const json::Value& j, TransferRate& r, json::Decoder& d) {
  if (j.is_null()) return;
  if (!j.is_object()) return d.TypeError(j, "object");
  // Decoding starts from the current values, so a key absent from the object keeps its value; null
  // changes nothing at all.
  TransferRate::Values v = r.Get();
  for (const auto& [k, e] : j.items()) {
    if (json::NameMatches("bytesPerSecond", k, false)) json::DecodeJson(e, v.bytesPerSecond, d);
    if (json::NameMatches("remainingTime", k, false)) json::DecodeJson(e, v.remainingTime, d);
  }
  r.bytesPerSecond_.store(v.bytesPerSecond, std::memory_order_relaxed);
  r.remainingTime_.store(v.remainingTime, std::memory_order_relaxed);
}

}  // namespace tandrel::transfer
