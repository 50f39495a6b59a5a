#include "engine/transfer/timing.h"

namespace tandrel::transfer {

const TimingPtr& DefaultTiming() {
  static const TimingPtr timing = std::make_shared<const Timing>();
  return timing;
}

TimingPtr TimingOf(const Context& ctx) {
  if (const auto* t = ctx.Value(kTimingContextKey); t && *t) return *t;
  return DefaultTiming();
}

}  // namespace tandrel::transfer
