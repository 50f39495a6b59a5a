#include "bridge/startup.h"

#include "bridge/assembly.h"
#include "common/mutex.h"
#include "engine/api/credentials.h"
#include "protocol/commands.h"
#include "protocol/names.h"

namespace tandrel::bridge {

void OnCredentials(api::Credentials& credentials, const json::RawJson& data) {
  protocol::CredentialsPayload payload;
  if (auto r = json::Decode(data.text, payload); !r) {
    WriteStdoutLine("credentials " + r.error().Message());
    return;
  }
  credentials.SetCredentials(std::move(payload.Token), std::move(payload.RefreshToken));
}

void RegisterStartup(const std::shared_ptr<IPC>& ipc) {
  struct Once {
    Mutex mu;  // comes before every lock of the engine, which is assembled under it
    bool assembled GUARDED_BY(mu) = false;
    Engine engine GUARDED_BY(mu);
  };
  auto once = std::make_shared<Once>();
  std::weak_ptr<IPC> weak = ipc;
  ipc->On(protocol::kWakeup, [weak, once](const json::RawJson& data) {
    auto channel = weak.lock();
    if (!channel) return;
    {
      MutexLock lock(once->mu);
      if (!once->assembled) {
        // What cannot be decoded stays empty; start-up goes on.
        protocol::StartupPayload payload;
        (void)json::Decode(data.text, payload);
        once->engine = Assemble(channel, payload.Prefs, payload.AppVersion);
        once->assembled = true;
      }
    }
    channel->Send(protocol::kAwake, std::string());
  });
}

}  // namespace tandrel::bridge
