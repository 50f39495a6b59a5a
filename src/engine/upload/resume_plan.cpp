#include "engine/upload/resume_plan.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unordered_set>

#include "common/format.h"
#include "engine/api/assets.h"
#include "engine/resume/journal.h"
#include "engine/upload/children.h"
#include "engine/upload/resume.h"
#include "engine/upload/walk.h"

namespace tandrel::upload {

namespace {

// Status records asked for in one request.
constexpr size_t kStatusBatch = 500;

// The service's current records of `ids`; those it could not be asked about are absent, so
// nothing of theirs is reused or deleted.
AssetStatuses LookUpStatuses(Job& job, const std::vector<std::string>& ids,
                             const client::ClientPtr& client) {
  AssetStatuses statuses;
  for (size_t at = 0; at < ids.size(); at += kStatusBatch) {
    const std::vector<std::string> batch(ids.begin() + static_cast<ptrdiff_t>(at),
                                         ids.begin() + static_cast<ptrdiff_t>(
                                                           std::min(ids.size(), at + kStatusBatch)));
    auto pages = api::GetUploadStatus(job.Ctx, batch, client);
    while (auto page = pages->Receive()) {
      if (page->Err) {
        job.Log->Println("Resuming: the service's records could not be read: " +
                         page->Err->Message());
        continue;
      }
      for (auto& record : page->Assets) {
        std::string id = record.ID;
        statuses.insert_or_assign(std::move(id), std::move(record));
      }
    }
  }
  return statuses;
}

// The whole listing of `folderAssetID`; nullopt when it could not be read.
std::optional<std::vector<api::Asset>> ListLogged(Job& job, const std::string& folderAssetID,
                                                  const client::ClientPtr& client) {
  auto children = upload::ListChildren(job.Ctx, folderAssetID, client);
  if (!children) {
    job.Log->Println("Resuming: the folder " + folderAssetID + " could not be listed: " +
                     children.error().Message());
    return std::nullopt;
  }
  return std::move(*children);
}

// What the earlier run's unanswered create requests made at the service.
struct Created {
  std::unordered_map<std::string, std::string> Folders;  // by path: an empty folder to reuse
  std::vector<std::string> Files;                        // assets to delete
  std::vector<resume::Journal::Place> Unresolved;        // records to keep for a later run
};

// Looks in the parent folder of each unanswered create request for the asset it made: a file's
// is deleted (its upload URLs are lost), an empty folder's is reused where this run puts the
// same folder. One listing per parent; only a helper killed while answers were on their way
// leaves such requests, a few at most.
Created FindUnrecordedCreations(Job& job, const PreviousRun& previous,
                                const client::ClientPtr& client) {
  Created out;
  if (previous.Creations.empty()) return out;
  const auto ids = previous.AssetIDs();
  const std::unordered_set<std::string> known(ids.begin(), ids.end());
  std::unordered_map<std::string, std::optional<std::vector<api::Asset>>> listings;
  for (const auto& [path, creating] : previous.Creations) {
    const JournalRecord& r = creating.Record;
    auto listing = listings.find(r.Parent);
    if (listing == listings.end()) {
      listing = listings.emplace(r.Parent, ListLogged(job, r.Parent, client)).first;
    }
    if (!listing->second) {
      out.Unresolved.push_back(creating.At);
      continue;
    }
    const api::Asset* asset = FindCreated(r, *listing->second, known, kCreatedSkewSeconds);
    if (!asset) continue;
    if (!r.Folder) {
      out.Files.push_back(asset->ID);
    } else if (auto inside = ListLogged(job, asset->ID, client); inside && inside->empty()) {
      out.Folders[path] = asset->ID;
    }
  }
  return out;
}

}  // namespace

std::string UploadJournalKey(const std::string& folderAssetID, bool includeHidden,
                             const std::vector<std::string>& paths) {
  std::vector<std::string> sources;
  sources.reserve(paths.size());
  for (const auto& path : paths) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    sources.push_back(CleanPath(ec ? path : absolute.string()));
  }
  std::sort(sources.begin(), sources.end());
  std::vector<std::string> parts{"upload", folderAssetID, includeHidden ? "hidden" : ""};
  parts.insert(parts.end(), sources.begin(), sources.end());
  return resume::JournalKey(parts);
}

namespace {

// What the items of this run reuse of the earlier run.
struct Reuse {
  std::vector<resume::Journal::Place> Kept;  // records of the earlier journal that still hold
  std::vector<std::string> Added;            // records the new journal starts with besides
  std::vector<std::string> Doomed;           // assets of the earlier run to delete
  std::unordered_set<uint64_t> Seen;  // digests of this run's file paths, as PreviousRun keys them
  int64_t FilesHere = 0, BytesHere = 0, TotalBytes = 0;
};

// Matches the items (in tree order) against the earlier run and hands the driver what they reuse.
void MatchItems(Driver& driver, const std::vector<std::shared_ptr<transfer::JobItem>>& items,
                const PreviousRun& previous, const AssetStatuses& statuses,
                const Created& created, int64_t margin, Reuse& out) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The asset of each folder item this run reuses ("" when it creates a new one): a child is
  // reused only inside a reused parent.
  std::unordered_map<std::string, std::string> folderAssets;
  auto parentAsset = [&](const std::string& topAsset, const std::string& parentID) {
    if (!topAsset.empty()) return topAsset;
    auto it = folderAssets.find(parentID);
    return it == folderAssets.end() ? std::string() : it->second;
  };
  for (const auto& item : items) {
    if (auto folder = std::dynamic_pointer_cast<Folder>(item)) {
      const std::string parent = parentAsset(folder->ParentAssetID(), folder->ParentID());
      std::string asset = DecideFolder(previous, folder->Path(), parent, statuses);
      if (!asset.empty()) {
        out.Kept.push_back(previous.Folders.at(folder->Path()).At);
        folder->SetAssetID(asset);
      } else if (auto made = created.Folders.find(folder->Path());
                 made != created.Folders.end() && !parent.empty() &&
                 previous.Creations.at(folder->Path()).Record.Parent == parent) {
        asset = made->second;
        out.Added.push_back(FolderRecord(folder->Path(), asset, parent));
        folder->SetAssetID(asset);
      }
      folderAssets[folder->ID()] = std::move(asset);
    } else if (auto file = std::dynamic_pointer_cast<File>(item)) {
      out.TotalBytes += file->Size();
      // A path given twice is two uploads: the earlier run's asset serves the first only.
      if (!out.Seen.insert(resume::FoldKey(file->Path())).second) continue;
      const std::string parent = parentAsset(file->ParentAssetID(), file->ParentID());
      auto d = DecideFile(previous, file->Path(), file->Listed(), parent, statuses, now, margin);
      if (!d.Entry) continue;
      const PreviousFile& r = d.Entry->Record;
      if (d.Reuse == FileDecision::Afresh) {
        if (statuses.contains(r.Asset) && !statuses.at(r.Asset).DeletedAt) {
          out.Doomed.push_back(r.Asset);
        }
        continue;
      }
      out.Kept.push_back(d.Entry->At);
      out.BytesHere += d.ReusedBytes;
      api::Asset asset;
      asset.ID = r.Asset;
      asset.Filesize = r.Size;
      asset.Filetype = r.MimeType;
      asset.UploadURLs = r.URLs;
      file->SetAsset(std::move(asset));
      // The service's hash and times: the progress of a verified file names them, and a file
      // whose upload is complete already is verified with them.
      file->TakeRealtimeRecord(statuses.at(r.Asset));
      if (d.Reuse == FileDecision::Verified) {
        ++out.FilesHere;
        driver.ResumeFile(file->ID(), {d.Reuse, r.XXHash, {}, false});
        continue;
      }
      out.Kept.insert(out.Kept.end(), d.Entry->PartsAt.begin(), d.Entry->PartsAt.end());
      driver.ResumeFile(file->ID(), {d.Reuse, "", std::move(d.Accepted), d.AllIn});
    }
  }
}

}  // namespace

void PlanResume(Job& job, Driver& driver,
                const std::vector<std::shared_ptr<transfer::JobItem>>& items,
                const std::vector<std::string>& paths, const Settings& settings) {
  auto opened = resume::Journal::Open(
      settings.JournalFolder,
      UploadJournalKey(settings.FolderAssetID, settings.IncludeHiddenFiles, paths));
  if (!opened) {
    job.Log->Println((settings.Resume ? "Resuming is off for this upload: "
                                      : "This upload is not recorded for its clean-up: ") +
                     opened.error().Message());
    return;
  }
  std::shared_ptr<resume::Journal> journal = std::move(*opened);
  if (!journal->Distrust().empty()) {
    job.Log->Println("The record of an earlier run of this upload was not used: " +
                     journal->Distrust());
  }
  PreviousRun previous;
  if (auto read = journal->ReadPrevious(
          [&](std::string_view text, resume::Journal::Place at) { previous.Add(text, at); });
      !read) {
    job.Log->Println("The record of an earlier run of this upload was not used: " +
                     read.error().Message());
    previous = {};
  }
  previous.Finish();
  AssetStatuses statuses;
  if (!previous.Folders.empty() || !previous.Files.empty() || !previous.Deletes.empty()) {
    statuses = LookUpStatuses(job, previous.AssetIDs(), settings.Client);
  }
  Created created = FindUnrecordedCreations(job, previous, settings.Client);
  const int64_t margin =
      std::chrono::duration_cast<std::chrono::seconds>(settings.UploadWaits->resumeURLMargin)
          .count();

  // A run on either side that does not resume reuses nothing: it only deletes what the earlier
  // run left unfinished.
  Reuse reuse;
  if (settings.Resume && !previous.NoResume) {
    MatchItems(driver, items, previous, statuses, created, margin, reuse);
  }
  reuse.Kept.insert(reuse.Kept.end(), created.Unresolved.begin(), created.Unresolved.end());
  reuse.Doomed.insert(reuse.Doomed.end(), created.Files.begin(), created.Files.end());
  // Deletes the earlier run did not see through, of assets the service still has.
  for (const auto& id : previous.Deletes) {
    if (auto it = statuses.find(id); it != statuses.end() && !it->second.DeletedAt) {
      reuse.Doomed.push_back(id);
    }
  }
  // Files of the earlier run that this one does not reuse or list: an unfinished upload is of no
  // use; a verified one stays, as any uploaded file whose local copy went.
  for (const auto& [path, entry] : previous.Files) {
    if (reuse.Seen.contains(path) || entry.Record.Verified) continue;
    auto it = statuses.find(entry.Record.Asset);
    if (it != statuses.end() && !it->second.DeletedAt) reuse.Doomed.push_back(entry.Record.Asset);
  }
  if (!settings.Resume) reuse.Added.insert(reuse.Added.begin(), NoResumeRecord());

  // Until the service confirms a delete, the journal names its asset: a run killed meanwhile
  // leaves it to the next one.
  for (const auto& id : reuse.Doomed) reuse.Added.push_back(DeleteRecord(id));
  bool recorded = false;
  if (auto started = journal->Start(reuse.Kept, reuse.Added); started) {
    journal->CompactWith(NewRecordFold);
    driver.SetJournal(std::move(journal));
    recorded = true;
  } else {
    // What was matched still holds; only a later run cannot go on from this one.
    job.Log->Println("This upload is not recorded for resuming: " + started.error().Message());
  }
  if (!reuse.Doomed.empty()) driver.DeleteAssetsAsync(std::move(reuse.Doomed), recorded);
  // The earlier run's records were only needed for this plan: what they took goes back to the
  // system rather than staying in this thread's malloc arena.
  previous = {};
  statuses = {};
  ::malloc_trim(0);
  if (reuse.FilesHere > 0 || reuse.BytesHere > 0) {
    job.Log->Println(Sprintf("Resuming: %lld files already here, %lld of %lld bytes",
                             static_cast<long long>(reuse.FilesHere),
                             static_cast<long long>(reuse.BytesHere),
                             static_cast<long long>(reuse.TotalBytes)));
  }
}

}  // namespace tandrel::upload
