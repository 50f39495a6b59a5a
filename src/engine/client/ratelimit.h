// Ratelimit: the request budget that the service reports on every answer, read from
// "x-ratelimit-limit", "x-ratelimit-remaining" and "x-ratelimit-window" (milliseconds). A paged
// listing pauses for WaitTime before its next page when the budget is spent. Pure values,
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "common/context.h"
#include "engine/client/http_response.h"

namespace tandrel::client {

struct Ratelimit {
  int64_t Limit = 0;
  int64_t Remaining = 0;
  int64_t Window = 0;  // milliseconds

  // More than one request is left in the window.
  bool CanRequest() const { return Remaining > 1; }
  // Zero when CanRequest; else one request's share of the window, ceil(Window / Limit / 1000)
  // whole seconds. A Limit of 0 or less waits the whole window; the wait never exceeds the
  // window, nor kMaxWait, whatever the service sends.
  Duration WaitTime() const;

  static constexpr Duration kMaxWait = std::chrono::hours(1);
};

// Nothing when any of the three headers is missing or not a decimal integer.
std::optional<Ratelimit> NewRatelimit(const HeaderMap& headers);

}  // namespace tandrel::client
