/*
 * Reads the service's rate-limit headers into a Ratelimit and turns a spent budget into a pause of
 * one request's share of the window.
 */
#include "engine/client/ratelimit.h"

#include <charconv>
#include <cmath>
#include <string>

namespace tandrel::client {

namespace {

std::optional<int64_t> HeaderInt(const HeaderMap& headers, const char* name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  const std::string& s = it->second;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes no '+', spaces or trailing text, so "10 " or "x" fails; an empty value is
  // rejected too.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

Duration Ratelimit::WaitTime() const {
  if (CanRequest()) return Duration::zero();
  double windowSeconds = std::max<double>(static_cast<double>(Window), 0) / 1000;
  // Example: Limit 10 and Window 60000 give 60 s / 10 = 6 s; Window 1500 gives ceil(0.15) = 1 s; a
  // negative Window is clamped to 0 s.
  double seconds =
      Limit > 0 ? std::ceil(windowSeconds / static_cast<double>(Limit)) : std::ceil(windowSeconds);
  double cap = std::chrono::duration<double>(kMaxWait).count();
  // Capping in double before the cast keeps a huge window from overflowing int64.
  seconds = std::min(seconds, cap);
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

std::optional<Ratelimit> NewRatelimit(const HeaderMap& headers) {
  auto limit = HeaderInt(headers, "x-ratelimit-limit");
  auto remaining = HeaderInt(headers, "x-ratelimit-remaining");
  auto window = HeaderInt(headers, "x-ratelimit-window");
  if (!limit || !remaining || !window) return std::nullopt;
  return Ratelimit{*limit, *remaining, *window};
}

}  // namespace tandrel::client
