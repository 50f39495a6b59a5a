// What `tandrel` knows about its one running job, built from the helper's events: the job's last
// progress and the last state of every file (keyed by local path, since an upload's asset ID is
// empty until its record exists). Rendering lives in display.h. One owner; not thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "protocol/answers.h"

namespace tandrel::cli {

struct FileRow {
  std::string path, assetId, state;
  int64_t bytes = 0, size = 0, retryCount = 0;
  double bytesPerSecond = 0, remainingSeconds = -1;
};

class JobView {
 public:
  // `baseDir`: file names are shown relative to it when they lie inside.
  JobView(std::string jobId, std::string baseDir);

  // Takes the event when it belongs to this job; false otherwise.
  bool OnJob(const protocol::JobEvent& e);
  // Takes the event when it belongs to this job (folders are ignored). Returns the row when the
  // file reached an outcome that deserves a line of its own (verified, error, canceled).
  const FileRow* OnFile(const protocol::FileEvent& e);

  const std::string& JobId() const { return jobId_; }
  bool started() const { return started_; }
  // The job's last progress has come: complete, or canceled with no file left moving.
  bool finished() const;
  const protocol::JobEvent& job() const { return job_; }

  // Files whose bytes are moving, in the order they were first reported.
  std::vector<const FileRow*> Moving() const;
  // Files whose last state is `state`, in the order they were first reported.
  std::vector<const FileRow*> InState(std::string_view state) const;
  // `path` relative to the base folder when inside it, its control characters escaped
  // (EscapeControls): ready to print.
  std::string DisplayName(const std::string& path) const;

 private:
  std::string jobId_, baseDir_;
  bool started_ = false;
  protocol::JobEvent job_;
  std::map<std::string, FileRow> files_;  // by path
  std::vector<std::string> order_;        // paths, first report first
};

}  // namespace tandrel::cli
