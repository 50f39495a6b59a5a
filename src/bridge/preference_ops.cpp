#include "bridge/preference_ops.h"

#include <boost/url/parse.hpp>

#include "common/saturate.h"
#include "engine/proxy/proxy.h"

namespace tandrel::bridge {

void SetBandwidth(const EngineControl& engine, transfer::TransferType type,
                  const protocol::Preferences& prefs) {
  bool throttle = false;
  int64_t megabits = 0;
  switch (type) {
    case transfer::TransferType::Upload:
      throttle = prefs.ThrottleUpload, megabits = prefs.UploadBandwidth;
      break;
    case transfer::TransferType::Download:
      throttle = prefs.ThrottleDownload, megabits = prefs.DownloadBandwidth;
      break;
  }
  std::optional<int64_t> bytesPerSecond;
  if (throttle) bytesPerSecond = SaturatingMul(megabits, kBytesPerMegabit);
  engine.SetBandwidth(type, bytesPerSecond);
}

proxy::ProxySettings ProxySettingsFromPreferences(const protocol::Preferences& prefs) {
  proxy::ProxySettings settings;
  if (prefs.ProxySetting == "auto") {
    settings.mode = proxy::ProxySettings::Mode::kAuto;
    return settings;
  }
  // A server text that is no URL reference at all means no proxy server.
  if (prefs.ProxySetting != "none" && !prefs.ProxySetting.empty() && !prefs.ProxyServer.empty() &&
      boost::urls::parse_uri_reference(prefs.ProxyServer)) {
    settings.mode = proxy::ProxySettings::Mode::kServer;
    settings.server = prefs.ProxyServer;
    if (!prefs.ProxyUsername.empty()) {
      // The password is present even when empty.
      settings.username = prefs.ProxyUsername;
      settings.password = prefs.ProxyPassword;
    }
  }
  return settings;
}

void SetProxyFromPreferences(proxy::ProxyManager& proxy, const protocol::Preferences& prefs) {
  proxy::Apply(proxy, ProxySettingsFromPreferences(prefs));
}

void SetManagerPreferences(const EngineControl& engine, transfer::TransferType type,
                           const protocol::Preferences& prefs) {
  SetBandwidth(engine, type, prefs);
  engine.SetProxy(ProxySettingsFromPreferences(prefs));
}

void SetConflictRule(download::ConflictRule& rule, const protocol::Preferences& prefs) {
  rule.Set(prefs.ConflictResolution);
}

}  // namespace tandrel::bridge
