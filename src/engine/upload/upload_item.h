// UploadItem: what an upload job needs of each item whose asset it creates at the service (files
// and folders), besides the engine's JobItem.
//
// Every operation may be called from any task. RequestAsset sends one create-asset request and
// waits for the answer; the job calls it without holding any lock.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "engine/api/asset.h"
#include "engine/client/tandrel_client.h"

namespace tandrel::upload {

class UploadItem {
 public:
  virtual ~UploadItem() = default;
  // The item's context has ended (or it never joined a job).
  virtual bool IsCanceled() const = 0;
  virtual bool IsFolder() const = 0;
  // The display name: the last element of the local path.
  virtual std::string Name() const = 0;
  // Creates the item's asset in the folder of its parent asset, in one request (through
  // CreateRequestClient); the created record.
  virtual Result<api::Asset> RequestAsset(const client::ClientPtr& c) = 0;
};

// The client of one create-asset request: `c` without retries of its own (a 401 still renews the
// token), so the upload job alone decides whether and when to try again.
client::ClientPtr CreateRequestClient(const client::ClientPtr& c);

// A new item ID: a version-4 UUID in its 36-character lower-case text form (NewUUID).
std::string NewItemID();

}  // namespace tandrel::upload
