// The process's start-up: "wakeup" assembles the engine once and answers "awake"; "credentials"
// fills the credential store.
//
// A repeated "wakeup" does not assemble a second engine (every handler would then run twice per
// command); it is answered with "awake" once the first assembly has finished. The assembly is
// guarded by a mutex of its own.
#pragma once

#include <memory>
#include <string>

#include "bridge/ipc.h"
#include "engine/api/credentials.h"

namespace tandrel::bridge {

// Registers the start-up handler for "wakeup" on the channel.
void RegisterStartup(const std::shared_ptr<IPC>& ipc);

// The "credentials" handler.
void OnCredentials(api::Credentials& credentials, const json::RawJson& data);

}  // namespace tandrel::bridge
