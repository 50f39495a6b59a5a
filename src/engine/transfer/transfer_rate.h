// TransferRate: bytes per second and remaining time of a file or job, recomputed at most once
// per interval from the byte counts fed to Update.
//
// A rate made with NewTransferRateWithInterval is live; a default-constructed rate is inert (no
// lock): Update does nothing and it reads as zeros. Frozen copies hold the
// values of one moment, for records that are encoded later on another task.
//
// Any task may call any operation. mu_ guards the recomputation state; the two published values
// are atomics written under mu_, so a reader always sees each value whole, and Values() reads the
// pair under mu_ so both come from the same recomputation. mu_ is a leaf lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/context.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/time_source.h"

namespace tandrel::transfer {

class TransferRate {
 public:
  struct Values {
    int64_t bytesPerSecond = 0;
    int64_t remainingTime = 0;  // whole seconds
  };

  TransferRate() = default;  // inert
  TransferRate(const TransferRate&) = delete;
  TransferRate& operator=(const TransferRate&) = delete;

  // A live rate whose last update is now on `clock`.
  static std::shared_ptr<TransferRate> NewTransferRateWithInterval(
      Duration minInterval, TimeSourcePtr clock = RealTimeSource());
  // An inert rate that reads as `v`.
  static std::shared_ptr<TransferRate> Frozen(Values v);

  // Feeds the bytes moved so far and the expected total. Ignored on an inert rate and when less
  // than the interval has passed since the last recomputation; a count below the previous one
  // moves the reference point but leaves the published values.
  void Update(int64_t bytesSent, int64_t bytesTotal);

  int64_t BytesPerSecond() const { return bytesPerSecond_.load(std::memory_order_relaxed); }
  int64_t RemainingTime() const { return remainingTime_.load(std::memory_order_relaxed); }
  Values Get() const;
  // An inert copy with the current values.
  std::shared_ptr<TransferRate> Snapshot() const { return Frozen(Get()); }

 private:
  bool live_ = false;  // set at construction
  Duration minInterval_{};
  TimeSourcePtr clock_;  // set at construction of a live rate
  mutable Mutex mu_;  // a leaf lock
  Clock::time_point lastUpdate_ GUARDED_BY(mu_){};
  int64_t bytesSent_ GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> bytesPerSecond_{0};
  std::atomic<int64_t> remainingTime_{0};

  friend void DecodeJson(const json::Value& j, TransferRate& r, json::Decoder& d);
};

// {"bytesPerSecond":..,"remainingTime":..}; an absent rate (null pointer) encodes as null.
void EncodeJson(json::Writer& w, const TransferRate& r);
// Reads the two values into an inert rate.
void DecodeJson(const json::Value& j, TransferRate& r, json::Decoder& d);

}  // namespace tandrel::transfer
