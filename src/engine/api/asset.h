// Asset: the service's record of one item of a project (a file, a folder or a version stack), its
// JSON form, and the rules that choose which URL to download for a wanted resolution and how big
// the result will be.
//
// Every rule reads the main asset: the cover asset of a version stack that carries one, otherwise
// the asset itself; messages name the asset's own Name and ID. Failures are plain error values
// with the texts below. An Asset is a plain value (its cover is shared, never changed after
// decoding): copy it freely across tasks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"

namespace tandrel::api {

// "", "original", "lowest", "highest" or a proxy name such as "h264_720".
using ProxyResolution = std::string;
// "file", "folder" or "version_stack".
using AssetType = std::string;
// "video" or "image".
using MediaType = std::string;

inline constexpr const char* kAssetTypeFile = "file";
inline constexpr const char* kAssetTypeFolder = "folder";
inline constexpr const char* kAssetTypeVersionStack = "version_stack";

inline constexpr const char* kResolutionOriginal = "original";
inline constexpr const char* kResolutionLowest = "lowest";
inline constexpr const char* kResolutionHighest = "highest";

extern const std::vector<ProxyResolution> resolutionsHighToLow;
extern const std::vector<ProxyResolution> resolutionsLowToHigh;

// True for "" and "original".
bool IsOriginal(const ProxyResolution& r);

struct Checksums {
  std::string XXHash;  // 16 lower-case hexadecimal digits

  template <class V>
  void JsonFields(V& v) {
    v("xx_hash", XXHash, json::kOmitEmpty);
  }
};

struct TranscodedStatus {
  int64_t Filesize = 0;

  template <class V>
  void JsonFields(V& v) {
    v("filesize", Filesize, json::kOmitEmpty);
  }
};

// What DownloadURL chose: the URL and the resolution used, or the reason there is none (the
// resolution is reported then too).
struct DownloadChoice {
  std::string URL;
  ProxyResolution Resolution;
  std::optional<Error> Err;
};

struct Asset {
  api::Checksums Checksums;
  std::shared_ptr<Asset> CoverAsset;  // version stacks, when asked for
  std::optional<SystemTime> DeletedAt;  // the asset is in the trash
  std::map<ProxyResolution, std::string> Downloads;
  int64_t Filesize = 0;
  std::string Filetype;
  int64_t Frames = 0;
  std::string ID;
  std::string ImageFull;
  std::vector<std::string> Includes;
  bool IsSessionWatermarked = false;
  std::string Name;
  std::string Original;
  std::string ParentID;
  bool IsPrivate = false;
  std::string ProjectID;
  std::string Status;  // "created": the upload has not finished
  std::map<ProxyResolution, TranscodedStatus> TranscodedStatuses;
  AssetType Type;
  std::optional<SystemTime> UpdatedAt;  // the record's last change at the service
  std::optional<SystemTime> UploadCompletedAt;
  std::optional<SystemTime> UploadFailedAt;
  std::vector<std::string> UploadURLs;

  template <class V>
  void JsonFields(V& v) {
    v("checksums", Checksums);  // always written, {} when there is no hash
    v("cover_asset", CoverAsset, json::kOmitEmpty);
    v("deleted_at", DeletedAt, json::kOmitEmpty);
    v("downloads", Downloads, json::kOmitEmpty);
    v("filesize", Filesize, json::kOmitEmpty);
    v("filetype", Filetype, json::kOmitEmpty);
    v("frames", Frames, json::kOmitEmpty);
    v("id", ID, json::kOmitEmpty);
    v("image_full", ImageFull, json::kOmitEmpty);
    v("includes", Includes, json::kOmitEmpty);
    v("is_session_watermarked", IsSessionWatermarked, json::kOmitEmpty);
    v("name", Name, json::kOmitEmpty);
    v("original", Original, json::kOmitEmpty);
    v("parent_id", ParentID, json::kOmitEmpty);
    v("private", IsPrivate, json::kOmitEmpty);
    v("project_id", ProjectID, json::kOmitEmpty);
    v("status", Status, json::kOmitEmpty);
    v("transcode_statuses", TranscodedStatuses, json::kOmitEmpty);
    v("type", Type, json::kOmitEmpty);
    v("updated_at", UpdatedAt, json::kOmitEmpty);
    v("upload_completed_at", UploadCompletedAt, json::kOmitEmpty);
    v("upload_failed_at", UploadFailedAt, json::kOmitEmpty);
    v("upload_urls", UploadURLs, json::kOmitEmpty);
  }

  bool IsType(const MediaType& t) const;
  bool IsVideo() const { return IsType("video"); }
  bool IsImage() const { return IsType("image"); }
  // The asset's own upload times are present and not the zero time.
  bool IsCompleted() const;
  bool IsFailed() const;
  // The main asset has no completion time, or still has the status "created".
  bool IsIncompleteUpload() const;
  // The main asset's xxHash64 text.
  const std::string& Checksum() const;
  // Negative frame counts and sizes become 0 (the cover is left as it is).
  void Clean();

  // The URL to download for `resolution`; on failure the resolution is still reported.
  DownloadChoice DownloadURL(const ProxyResolution& resolution) const;
  DownloadChoice OriginalDownloadURL() const;
  // The size of the file that `resolution` downloads (pass the resolution DownloadURL reported).
  Result<int64_t> ProxyFilesizeForResolution(const ProxyResolution& resolution) const;
};

// The cover of a version stack that carries one, else `a` itself.
const Asset& MainAsset(const Asset& a);

// The first resolution of `resolutions` with a download URL.
DownloadChoice GetFirstBestResolutionURL(const Asset& a,
                                         const std::vector<ProxyResolution>& resolutions);
Result<std::string> ProxyURLForResolution(const Asset& a, const ProxyResolution& resolution);

// One page of an asset listing after decoding: an error, or the page's assets in the service's
// order.
struct AssetsPage {
  std::optional<Error> Err;
  std::vector<Asset> Assets;
};

}  // namespace tandrel::api
