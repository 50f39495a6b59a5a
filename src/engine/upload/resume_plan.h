// Resuming an upload when it starts: the journal of the request is opened, what an earlier run
// of the same upload left in it is matched against this run's items (resume.h), and the driver
// is handed what is reused and the journal to write. Assets of the earlier run that are not
// reused (files changed or gone, URLs about to expire, parents not reused) are deleted, except
// those of files verified earlier whose local file is gone. A create request the earlier run
// sent without recording its answer (killed meanwhile) is looked up in its parent folder's
// listing (resume.h, FindCreated): a file's asset is deleted, an empty folder's is reused where
// this run puts the same folder under the same parent. The job log says what is resumed:
// "Resuming: N files already here, X of Y bytes" (N files verified with no transfer, X bytes
// already at the service of the Y bytes of the job), once, when anything is.
//
// With Settings::Resume false, or after an earlier run that did not resume, nothing is reused:
// the earlier run's unfinished files' assets and its unanswered creations are deleted (never a
// file it verified), and a run that does not resume marks its own journal so ("no-resume").
//
// A journal that cannot be opened (held by another job of the same request, an unusable folder)
// or started costs the resume only: the job log says why and the upload runs as without it.
//
// May be called from any task; several uploads may plan at once (each holds its own journal).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/transfer/job_item.h"
#include "engine/upload/entry.h"
#include "engine/upload/job.h"

namespace tandrel::upload {

// The key of the upload's journal: the destination folder, whether hidden files are included,
// and the paths as absolute clean paths in byte order.
std::string UploadJournalKey(const std::string& folderAssetID, bool includeHidden,
                             const std::vector<std::string>& paths);

// Before the items are added (`items` in tree order, as the walk gave them).
void PlanResume(Job& job, Driver& driver,
                const std::vector<std::shared_ptr<transfer::JobItem>>& items,
                const std::vector<std::string>& paths, const Settings& settings);

}  // namespace tandrel::upload
