// What one `tandrel` run asks the helper for, made from its command line: the job's names and
// folders, the preferences of "wakeup" and "set-transfer-bandwidth", and the transfer command's
// payload. Pure functions apart from the current folder that relative paths are made absolute
// against; the secrets come in through the host's environment and go only into payloads.
#pragma once

#include <cstdint>
#include <string>

#include "cli/host.h"
#include "cli/options.h"
#include "common/json.h"
#include "protocol/commands.h"

namespace tandrel::cli {

// A fresh job ID: "tandrel-<command>-<8 hex digits>".
std::string RandomJobId(std::string_view command);

// `path` made absolute and lexically normal (unchanged when that fails).
std::string Absolute(const std::string& path);

// --job-name; else what the helper would choose: the one upload path's or the edit list's name
// without its extension, "Upload Batch", "Review link", "Download" or "Download Batch".
std::string EffectiveJobName(const Options& o);

// Where downloads go (--to, else the current folder), absolute.
std::string Destination(const Options& o);
// The folder that shown paths are relative to: the destination, or for uploads the folder that
// holds the one named path (the current folder for several).
std::string BaseDir(const Options& o);
// Where the job log goes: --log-dir, else the destination (uploads: the default log folder).
std::string LogDir(const Options& o, const HostEnvironment& env);

// The bandwidth limit of the command's direction (`limitMbps`, 0 unlimited).
protocol::Preferences Bandwidth(const Options& o, int64_t limitMbps);
// Everything of "wakeup": the bandwidth, the conflict rule, MHL records and the proxy.
protocol::Preferences StartPreferences(const Options& o, const HostEnvironment& env,
                                       int64_t limitMbps);

// The transfer command of the run: its name and its data. `logName` is the job log's file name.
struct TransferCommand {
  const char* type = nullptr;
  json::Encodable data;
};
TransferCommand MakeTransferCommand(const Options& o, const HostEnvironment& env,
                                    const std::string& jobId, const std::string& responseEvent,
                                    const std::string& logName);

}  // namespace tandrel::cli
