// The names of the host protocol: every command the host sends and every event the helper
// answers with, in one place. Each line on standard input and output is one JSON object
// {"type": <name>, "data": <payload>} (message.h); the command payloads are in commands.h, the
// helper's answers in answers.h. A download or upload command names its own response event
// ("responseEvent").
#pragma once

namespace tandrel::protocol {

// Commands.
inline constexpr const char* kWakeup = "wakeup";
inline constexpr const char* kCredentials = "credentials";
inline constexpr const char* kDownloadAssets = "download-assets";
inline constexpr const char* kUploadPaths = "upload-paths";
inline constexpr const char* kConformDownload = "conform-download";
inline constexpr const char* kCancelDownloadJobs = "cancel-download-jobs";
inline constexpr const char* kCancelUploadJobs = "cancel-upload-jobs";
inline constexpr const char* kSetTransferBandwidth = "set-transfer-bandwidth";
inline constexpr const char* kJobReorder = "job-reorder";
inline constexpr const char* kUpdateConflictSetting = "update-conflict-setting";
inline constexpr const char* kUpdateProxySettings = "update-proxy-settings";

// Events.
inline constexpr const char* kAwake = "awake";
inline constexpr const char* kMessage = "message";
inline constexpr const char* kJobProgress = "job-progress";
inline constexpr const char* kTrackFileProgress = "track-file-progress";

}  // namespace tandrel::protocol
