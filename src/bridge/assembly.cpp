#include "bridge/assembly.h"

#include "bridge/startup.h"

namespace tandrel::bridge {

void Assemble(const std::shared_ptr<IPC>& ipc, const Preferences& /*prefs*/,
              const std::string& /*appVersion*/) {
  ipc->On("credentials", OnCredentials);
}

}  // namespace tandrel::bridge
