// Project: the service's record of a project ("/v2/projects/<id>"). A time member that is missing
// or null stays the zero time, which counts as unset. A plain value.
#pragma once

#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/format.h"
#include "common/json.h"
#include "engine/client/tandrel_client.h"

namespace tandrel::api {

struct Project {
  std::string ArchiveStatus;
  SystemTime ArchivedAt{};
  int64_t ArchivedFileCount = 0;
  int64_t ArchivedStorage = 0;  // bytes
  int64_t CollaboratorCount = 0;
  SystemTime DeletedAt{};
  std::string Description;
  int64_t FileCount = 0;
  int64_t FolderCount = 0;
  std::string ID;
  bool IgnoreArchive = false;
  SystemTime InsertedAt{};
  std::string InviteURL;
  std::string Name;
  std::string OwnerID;
  bool IsPrivate = false;
  bool IsReadOnly = false;
  std::string RootAssetID;
  bool IsShared = false;
  int64_t Storage = 0;  // bytes
  std::string TeamID;
  SystemTime UpdatedAt{};

  template <class V>
  void JsonFields(V& v) {
    v("archive_status", ArchiveStatus);
    v("archived_at", ArchivedAt);
    v("archived_file_count", ArchivedFileCount);
    v("archived_storage", ArchivedStorage);
    v("collaborator_count", CollaboratorCount);
    v("deleted_at", DeletedAt);
    v("description", Description);
    v("file_count", FileCount);
    v("folder_count", FolderCount);
    v("id", ID);
    v("ignore_archive", IgnoreArchive);
    v("inserted_at", InsertedAt);
    v("invite_url", InviteURL);
    v("name", Name);
    v("owner_id", OwnerID);
    v("private", IsPrivate);
    v("read_only", IsReadOnly);
    v("root_asset_id", RootAssetID);
    v("shared", IsShared);
    v("storage", Storage);
    v("team_id", TeamID);
    v("updated_at", UpdatedAt);
  }
};

using client::ClientPtr;

// Negative byte counts of the record become 0.
Result<Project> GetProject(const ContextPtr& ctx, const std::string& projectID, const ClientPtr& c);
// The project of an asset: the asset, then its ProjectID's project; the first error stops.
Result<Project> GetProjectByAssetID(const ContextPtr& ctx, const std::string& assetID,
                                    const ClientPtr& c);

}  // namespace tandrel::api
