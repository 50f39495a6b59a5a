// Account: the service's record of an account ("/v2/accounts/<id>") with its plan and
// subscription, the inputs of the upload rules. A time member that is missing or null stays the
// zero time (unset); a limit of 0 means no limit. A plain value.
#pragma once

#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/format.h"
#include "common/json.h"
#include "engine/client/tandrel_client.h"

namespace tandrel::api {

struct Plan {
  SystemTime DeletedAt{};
  bool Enterprise = false;
  std::string ID;
  SystemTime InsertedAt{};
  int64_t LifetimeFileLimit = 0;  // 0: no limit
  SystemTime UpdatedAt{};

  template <class V>
  void JsonFields(V& v) {
    v("deleted_at", DeletedAt);
    v("enterprise", Enterprise);
    v("id", ID);
    v("inserted_at", InsertedAt);
    v("lifetime_file_limit", LifetimeFileLimit);
    v("updated_at", UpdatedAt);
  }
};

struct Subscription {
  std::string AccountID;
  SystemTime CancelledAt{};
  SystemTime DeletedAt{};
  std::string ID;
  SystemTime InsertedAt{};
  int64_t TotalArchivedStorageLimit = 0;
  int64_t TotalLifetimeFileLimit = 0;
  int64_t TotalStorageLimit = 0;  // bytes; 0: no limit
  SystemTime UpdatedAt{};

  template <class V>
  void JsonFields(V& v) {
    v("account_id", AccountID);
    v("cancelled_at", CancelledAt);
    v("deleted_at", DeletedAt);
    v("id", ID);
    v("inserted_at", InsertedAt);
    v("total_archived_storage_limit", TotalArchivedStorageLimit);
    v("total_lifetime_file_limit", TotalLifetimeFileLimit);
    v("total_storage_limit", TotalStorageLimit);
    v("updated_at", UpdatedAt);
  }
};

struct Account {
  int64_t ArchivedStorage = 0;
  SystemTime DeletedAt{};
  SystemTime DelinquentAt{};
  std::string DisplayName;
  std::string ID;
  SystemTime InsertedAt{};
  int64_t LifetimeFileCount = 0;
  SystemTime LockedAt{};
  std::string OwnerID;
  api::Plan Plan;
  int64_t Storage = 0;  // bytes in use
  api::Subscription Subscription;
  SystemTime UnpaidAt{};
  SystemTime UpdatedAt{};

  template <class V>
  void JsonFields(V& v) {
    v("archived_storage", ArchivedStorage);
    v("deleted_at", DeletedAt);
    v("delinquent_at", DelinquentAt);
    v("display_name", DisplayName);
    v("id", ID);
    v("inserted_at", InsertedAt);
    v("lifetime_file_count", LifetimeFileCount);
    v("locked_at", LockedAt);
    v("owner_id", OwnerID);
    v("plan", Plan);
    v("storage", Storage);
    v("subscription", Subscription);
    v("unpaid_at", UnpaidAt);
    v("updated_at", UpdatedAt);
  }
};

using client::ClientPtr;

// Negative byte counts of the record (storage, storage limit) become 0.
Result<Account> GetAccount(const ContextPtr& ctx, const std::string& accountID, const ClientPtr& c);
// The account of a team: the team, then its AccountID's account; the first error stops.
Result<Account> GetAccountByTeamID(const ContextPtr& ctx, const std::string& teamID,
                                   const ClientPtr& c);

}  // namespace tandrel::api
