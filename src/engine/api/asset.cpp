/*
 * Implements the asset rules that choose which URL to download for a wanted resolution and how
 * large that download is. The download, size, type and checksum lookups read through MainAsset, so
 * a version stack with a cover answers from the cover, while error texts name the asset passed in.
 * DownloadURL dispatches on the wanted name. "lowest" and "highest" walk the two fixed orderings
 * through GetFirstBestResolutionURL, a known proxy name goes to ProxyURLForResolution directly,
 * and anything else falls to OriginalDownloadURL.
 */
#include "engine/api/asset.h"

#include <algorithm>

namespace tandrel::api {

// Proxy names from largest to smallest. "highest" tries them in this order, and a wanted name
// counts as a known proxy only if it appears here.
const std::vector<ProxyResolution> resolutionsHighToLow = {"h264_2160", "h264_1080_best",
                                                           "h264_720", "h264_540", "h264_360"};
// The same five names reversed, walked for "lowest".
const std::vector<ProxyResolution> resolutionsLowToHigh = {"h264_360", "h264_540", "h264_720",
                                                           "h264_1080_best", "h264_2160"};

bool IsOriginal(const ProxyResolution& r) { return r.empty() || r == kResolutionOriginal; }

const Asset& MainAsset(const Asset& a) {
  if (a.Type == kAssetTypeVersionStack && a.CoverAsset) return *a.CoverAsset;
  return a;
}

namespace {

// A missing time and the zero time (a default SystemTime) both count as unset.
bool IsSet(const std::optional<SystemTime>& t) { return t.has_value() && *t != SystemTime{}; }

}  // namespace

bool Asset::IsType(const MediaType& t) const {
  const Asset& main = MainAsset(*this);
  // Includes must hold the exact media type, while Filetype only needs to contain it, so
  // "video/mp4" counts as a video.
  if (std::find(main.Includes.begin(), main.Includes.end(), t) != main.Includes.end()) return true;
  return main.Filetype.find(t) != std::string::npos;
}

bool Asset::IsCompleted() const { return IsSet(UploadCompletedAt); }
bool Asset::IsFailed() const { return IsSet(UploadFailedAt); }

bool Asset::IsIncompleteUpload() const {
  const Asset& main = MainAsset(*this);
  // An unset or zero completion time means incomplete, whatever Status says.
  if (!IsSet(main.UploadCompletedAt)) return true;
  return main.Status == "created";
}

const std::string& Asset::Checksum() const { return MainAsset(*this).Checksums.XXHash; }

void Asset::Clean() {
  Frames = std::max<int64_t>(Frames, 0);
  Filesize = std::max<int64_t>(Filesize, 0);
  for (auto& [name, status] : TranscodedStatuses) {
    status.Filesize = std::max<int64_t>(status.Filesize, 0);
  }
}

DownloadChoice Asset::DownloadURL(const ProxyResolution& resolution) const {
  if (resolution == kResolutionLowest)
    return GetFirstBestResolutionURL(*this, resolutionsLowToHigh);
  if (resolution == kResolutionHighest) {
    return GetFirstBestResolutionURL(*this, resolutionsHighToLow);
  }
  // Only the five known proxy names get here. A missing URL yields an error but keeps the wanted
  // name as the resolution, unlike the "highest" and "lowest" paths, which report "original".
  if (std::find(resolutionsHighToLow.begin(), resolutionsHighToLow.end(), resolution) !=
      resolutionsHighToLow.end()) {
    auto url = ProxyURLForResolution(*this, resolution);
    if (!url) return {"", resolution, url.error()};
    return {*url, resolution, std::nullopt};
  }
  // An empty name, "original" and any unknown name such as "h265_8k" all download the original
  // file.
  return OriginalDownloadURL();
}

DownloadChoice Asset::OriginalDownloadURL() const {
  const Asset& main = MainAsset(*this);
  // The main asset's Original comes first; an empty one falls back to the full-size image.
  if (!main.Original.empty()) return {main.Original, kResolutionOriginal, std::nullopt};
  // The image test reads the main asset, the full-size image the asset passed in.
  if (IsImage() && !ImageFull.empty()) return {ImageFull, kResolutionOriginal, std::nullopt};
  return {"", kResolutionOriginal,
          Error(Sprintf("Download url for the original file is not available for '%s' (ID: %s)",
                        Name.c_str(), ID.c_str()))};
}

DownloadChoice GetFirstBestResolutionURL(const Asset& a,
                                         const std::vector<ProxyResolution>& resolutions) {
  // The first resolution whose URL is present and non-empty wins. For example, with only h264_360
  // and h264_540 present, the high-to-low list returns h264_540.
  for (const auto& r : resolutions) {
    if (auto url = ProxyURLForResolution(a, r)) return {*url, r, std::nullopt};
  }
  // With no proxy at all, the choice reports "original" as its resolution alongside the error.
  return {"", kResolutionOriginal,
          Error(Sprintf("No proxy file download url available for '%s' (ID: %s)", a.Name.c_str(),
                        a.ID.c_str()))};
}

Result<std::string> ProxyURLForResolution(const Asset& a, const ProxyResolution& resolution) {
  const auto& downloads = MainAsset(a).Downloads;
  auto it = downloads.find(resolution);
  // An entry holding an empty URL counts as missing, the same as an absent key.
  if (it == downloads.end() || it->second.empty()) {
    return Fail(Sprintf("The proxy download url for '%s' is not available for '%s' (ID: %s)",
                        resolution.c_str(), a.Name.c_str(), a.ID.c_str()));
  }
  return it->second;
}

Result<int64_t> Asset::ProxyFilesizeForResolution(const ProxyResolution& resolution) const {
  const Asset& main = MainAsset(*this);
  // An empty name and "original" give the main asset's own Filesize rather than a transcoded size.
  if (IsOriginal(resolution)) return main.Filesize;
  auto it = main.TranscodedStatuses.find(resolution);
  // "lowest" and "highest" are not keys here, so they fail. A present entry is returned even when
  // its size is 0.
  if (it == main.TranscodedStatuses.end()) {
    return Fail(Sprintf("The proxy filesize for '%s' is not available for '%s' (ID: %s)",
                        resolution.c_str(), Name.c_str(), ID.c_str()));
  }
  return it->second.Filesize;
}

}  // namespace tandrel::api
