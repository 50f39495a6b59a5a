// Timing: every duration of the transfer engine in one table, with the product's values as
// defaults, and the clock that retry times, rates and the progress debounce read.
//
// A job is made with its timing and hands it to each item that joins it (JobItem::SetContext);
// parts inherit it from their file, so a test that shortens the job's timing or gives it a manual
// clock changes every item and part of that job. Immutable once shared: safe from any task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/context.h"
#include "common/time_source.h"

namespace tandrel::transfer {

struct Timing {
  // The clock of retry times, rate intervals and the debounce. The cancel waits below are real
  // waits and do not read it.
  TimeSourcePtr clock = RealTimeSource();

  Duration rateInterval = std::chrono::seconds(1);    // least time between rate recomputations
  Duration retryFirstWait = std::chrono::seconds(1);  // a failed part's first wait, doubled
  Duration retryMaxWait = std::chrono::seconds(20);   // ... per retry up to this cap
  Duration progressDebounce = std::chrono::milliseconds(500);  // debounced job progress
  // Job progress asked for by item outcomes is built at most this often per job (the latest
  // state always follows); pause, completion, cancel and abort records are never held back.
  Duration jobProgressMinInterval = std::chrono::milliseconds(100);
  Duration cancelPollInterval = std::chrono::milliseconds(100);  // Cancel: poll items ...
  Duration cancelItemsWait = std::chrono::seconds(2);            // ... for at most this long
  Duration cancelSettle = std::chrono::seconds(1);               // Cancel: wait before destroy
  // Part transfers: least time between two progress reports of one part (on the clock above),
  // and how long a part may move no byte before it fails (a real timer).
  Duration partProgressInterval = std::chrono::milliseconds(500);
  Duration partStallTimeout = std::chrono::seconds(120);

  Clock::time_point Now() const { return clock->Now(); }
};

using TimingPtr = std::shared_ptr<const Timing>;

// The product's values on the steady clock; the same object on every call.
const TimingPtr& DefaultTiming();

}  // namespace tandrel::transfer
