// Applying the host's preferences to what the engine assembly built: bandwidth limits per
// direction, the proxy, and the download conflict rule. Used at start-up and by
// the queue-control commands. Any task may call them; the managers, the conflict rule and proxy
// selection guard their own state.
#pragma once

#include <memory>

#include "bridge/engine_control.h"
#include "engine/download/conflict.h"
#include "engine/proxy/proxy.h"
#include "engine/transfer/state.h"
#include "protocol/commands.h"

namespace tandrel::bridge {

// Megabits per second to bytes per second.
inline constexpr int64_t kBytesPerMegabit = 125000;

// The bandwidth pair of the direction: a limit when its throttle flag is set, otherwise none.
void SetBandwidth(const EngineControl& engine, transfer::TransferType type,
                  const protocol::Preferences& prefs);

// The proxy members as a typed value: "auto", a fixed server (with user name and password apart
// from its address), or no proxy server.
proxy::ProxySettings ProxySettingsFromPreferences(const protocol::Preferences& prefs);
void SetProxyFromPreferences(proxy::ProxyManager& proxy, const protocol::Preferences& prefs);

// SetBandwidth of the direction and the proxy.
void SetManagerPreferences(const EngineControl& engine, transfer::TransferType type,
                           const protocol::Preferences& prefs);

// The download conflict rule as received (an absent one is stored as the empty rule).
void SetConflictRule(download::ConflictRule& rule, const protocol::Preferences& prefs);

}  // namespace tandrel::bridge
