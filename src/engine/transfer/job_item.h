// JobItem: what a job needs of each of its items (files, and folders of uploads).
//
// Implementations guard their own state; every operation may be called from any task. The job
// calls them while holding its own lock (lock order: job, then item), so an item never calls back
// into its job and never blocks on anything but its own leaf locks. Whatever needs the service
// (a new URL, an asset) is the direction driver's (driver.h), never an item operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "engine/transfer/progress.h"
#include "engine/transfer/timing.h"

namespace tandrel::transfer {

// The two values of an item that the job's statistics read.
struct ItemStatus {
  transfer::State State{};
  int64_t Bytes = 0;
};

class JobItem {
 public:
  virtual ~JobItem() = default;

  // The asset at the service; empty until known.
  virtual std::string AssetID() const = 0;
  // Ends the item's context.
  virtual void Cancel() = 0;
  // Drops the item's part reports and ends its context.
  virtual void Destroy() = 0;
  // The record for the host (also feeds the item's rate).
  virtual ItemProgress GetItemProgress() = 0;
  virtual std::string ID() const = 0;
  virtual bool IsFolder() const = 0;
  virtual std::string Path() const = 0;
  virtual FileProgress Progress() const = 0;
  // Joins the job: the item's context is derived from `ctx`, and the item keeps to the job's
  // `timing`.
  virtual void SetContext(const ContextPtr& ctx, const TimingPtr& timing) = 0;
  // Ends the context, then records the failure (state error).
  virtual void SetFailed(Error err) = 0;
  virtual int64_t Size() const = 0;

  // State and bytes of Progress(), without building the whole record.
  virtual ItemStatus Status() const {
    FileProgress p = Progress();
    return {p.State, p.Bytes};
  }
};

}  // namespace tandrel::transfer
