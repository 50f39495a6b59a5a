// The engine assembly run by the first "wakeup": builds what serves the host's commands and
// registers their handlers on the channel.
#pragma once

#include <memory>
#include <string>

#include "bridge/ipc.h"
#include "bridge/preferences.h"

namespace tandrel::bridge {

void Assemble(const std::shared_ptr<IPC>& ipc, const Preferences& prefs,
              const std::string& appVersion);

}  // namespace tandrel::bridge
