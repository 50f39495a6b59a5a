// Preferences: the host's transfer preferences, sent with "wakeup" and again with the
// bandwidth and proxy commands. The proxy password is a secret: never logged or printed.
#pragma once

#include <cstdint>
#include <string>

namespace tandrel::bridge {

struct Preferences {
  bool ThrottleDownload = false;
  bool ThrottleUpload = false;
  int64_t DownloadBandwidth = 0;  // megabits per second
  int64_t UploadBandwidth = 0;    // megabits per second
  std::string ConflictResolution;
  std::string ProxySetting;  // "auto", "none", or anything else for a fixed server
  std::string ProxyServer;
  std::string ProxyUsername;
  std::string ProxyPassword;
  bool Mhl = false;  // keep ASC MHL records of downloads
  bool Resume = true;  // an interrupted job asked for again goes on where it stopped

  template <class V>
  void JsonFields(V& v) {
    v("throttle-download", ThrottleDownload);
    v("throttle-upload", ThrottleUpload);
    v("download-bandwidth", DownloadBandwidth);
    v("upload-bandwidth", UploadBandwidth);
    v("conflict-resolution", ConflictResolution);
    v("proxy-setting", ProxySetting);
    v("proxy-server", ProxyServer);
    v("proxy-username", ProxyUsername);
    v("proxy-password", ProxyPassword);
    v("mhl", Mhl);
    v("resume", Resume);
  }
};

}  // namespace tandrel::bridge
