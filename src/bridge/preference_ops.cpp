#include "bridge/preference_ops.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/saturate.h"
#include "engine/proxy/proxy.h"

namespace tandrel::bridge {

void SetBandwidth(transfer::Manager& manager, const Preferences& prefs) {
  bool throttle = false;
  int64_t megabits = 0;
  switch (manager.Type) {
    case transfer::TransferType::Upload:
      throttle = prefs.ThrottleUpload, megabits = prefs.UploadBandwidth;
      break;
    case transfer::TransferType::Download:
      throttle = prefs.ThrottleDownload, megabits = prefs.DownloadBandwidth;
      break;
  }
  if (throttle) {
    manager.SetBandwidthThrottle(SaturatingMul(megabits, kBytesPerMegabit));
  } else {
    manager.ResetBandwidthThrottle();
  }
}

void SetProxyFromPreferences(const Preferences& prefs) {
  if (prefs.ProxySetting == "auto") {
    proxy::Init("auto");
    return;
  }
  if (prefs.ProxySetting != "none" && !prefs.ProxySetting.empty() && !prefs.ProxyServer.empty()) {
    auto parsed = boost::urls::parse_uri_reference(prefs.ProxyServer);
    if (parsed) {
      boost::urls::url server(*parsed);
      if (!prefs.ProxyUsername.empty()) {
        // The password is marked present even when empty; both are escaped in the URL text.
        server.set_user(prefs.ProxyUsername);
        server.set_password(prefs.ProxyPassword);
      }
      proxy::Init(server.buffer());
      return;
    }
  }
  proxy::Init("");
}

void SetManagerPreferences(transfer::Manager& manager, const Preferences& prefs) {
  SetBandwidth(manager, prefs);
  SetProxyFromPreferences(prefs);
}

void SetConflictRule(download::ConflictRule& rule, const Preferences& prefs) {
  rule.Set(prefs.ConflictResolution);
}

}  // namespace tandrel::bridge
