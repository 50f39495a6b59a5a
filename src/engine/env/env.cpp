/*
 * Builds the engine's Env. NewEnvWithoutHTTPClients fills in the service URLs, the client ID, an
 * empty credential store, a proxy manager, the real clock and the clean-up counter. NewEnv then
 * adds three HTTP clients, each made from that same partly built Env, so they share its client ID
 * and proxy manager.
 */
#include "engine/env/env.h"

#include "engine/api/credentials.h"
#include "engine/config/config.h"
#include "engine/httputils/http_client.h"
#include "engine/proxy/proxy.h"

namespace tandrel {

EnvPtr NewEnv(const EnvOptions& options) {
  auto env = NewEnvWithoutHTTPClients(options);
  // The Env is still mutable here; it becomes read-only only when it is converted to EnvPtr on
  // return.
  env->apiHTTP = NewHTTPClient(*env);
  env->downloadHTTP = NewHTTPClient(*env);
  env->uploadHTTP = NewHTTPClient(*env);
  return env;
}

std::shared_ptr<Env> NewEnvWithoutHTTPClients(const EnvOptions& options) {
  auto env = std::make_shared<Env>();
  // An explicit apiUrl wins. The environment's URL pair is looked up only when apiUrl is empty.
  auto urls = options.apiUrl.empty() ? config::ServiceURLsFor(options.environment)
                                     : config::ServiceURLsAt(options.apiUrl);
  env->apiUrl = std::move(urls.api);
  env->socketUrl = std::move(urls.socket);
  env->clientID = options.clientID;
  env->credentials = std::make_shared<api::Credentials>();
  env->proxy = std::make_shared<proxy::ProxyManager>();
  env->clock = RealTimeSource();
  env->cleanups = std::make_shared<WaitGroup>();
  return env;
}

std::shared_ptr<httputils::HTTPClient> NewHTTPClient(const Env& env) {
  httputils::ClientSettings settings;
  settings.clientID = env.clientID;
  settings.proxy = proxy::SelectionOf(env.proxy);
  return httputils::CreateHTTPClient(settings);
}

std::string SocketServerURL(const Env& env, std::string_view connectionID) {
  // The token is read from the credential store on every call, so a refreshed token is used on the
  // next attempt.
  return config::GetSocketServerURL(env.socketUrl, env.clientID, connectionID,
                                    env.credentials->AccessToken());
}

}  // namespace tandrel
