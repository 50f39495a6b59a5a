/*
 * Holds the shared default timing, built once on first use.
 */
#include "engine/transfer/timing.h"

namespace tandrel::transfer {

const TimingPtr& DefaultTiming() {
  static const TimingPtr timing = std::make_shared<const Timing>();
  return timing;
}

}  // namespace tandrel::transfer
