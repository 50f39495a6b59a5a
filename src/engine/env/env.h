// Env: everything the engine takes from its surroundings, in one object made once where the
// engine is assembled and passed down (to the API client, the managers, the planners and the
// host link's handlers). Nothing in the engine reads these from process-wide variables.
//
//   apiUrl         base URL of the API ("https://api.tandrel.com"); endpoints are absolute paths
//                  appended to it, so it has no trailing "/".
//   socketUrl      base URL of the realtime socket ("wss://api.tandrel.com").
//   clientID       client identification sent with every request: "transfer/<host version>".
//   credentials    the access and refresh tokens the host hands over (secrets).
//   proxy          the proxy mode in force; every new connection asks it.
//   clock          the time source of scheduling intervals, bandwidth pools and jobs' timings.
//   apiHTTP, downloadHTTP, uploadHTTP
//                  one HTTP client per user, so each keeps its own connections.
//   cleanups       counts clean-ups under way at the service (deleting what an upload left
//                  behind); a helper whose input ends waits for them, bounded, before it exits.
//
// NewEnv makes the product's environment. Tests build their own (an emulator's URL, a manual
// clock, their own HTTP clients) instead of changing anything process-wide. An Env is immutable
// once shared; the objects it points to are safe from any task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/task.h"
#include "common/time_source.h"

namespace tandrel {

namespace api {
class Credentials;
}
namespace httputils {
class HTTPClient;
}
namespace proxy {
class ProxyManager;
}

struct Env {
  std::string apiUrl;
  std::string socketUrl;
  std::string clientID;
  std::shared_ptr<api::Credentials> credentials;
  std::shared_ptr<proxy::ProxyManager> proxy;
  TimeSourcePtr clock;
  std::shared_ptr<httputils::HTTPClient> apiHTTP;
  std::shared_ptr<httputils::HTTPClient> downloadHTTP;
  std::shared_ptr<httputils::HTTPClient> uploadHTTP;
  std::shared_ptr<WaitGroup> cleanups;
};

using EnvPtr = std::shared_ptr<const Env>;

struct EnvOptions {
  // The service environment: empty or "prod" is production, any other name selects
  // "api.<name>.tandrel.com". The process variable TANDREL_API_URL, when set and not empty,
  // overrides it (see config::ServiceURLsFor).
  std::string environment;
  std::string clientID;
  // An explicit base URL instead of the environment's (tests point it at an emulator).
  std::string apiUrl;
};

// The product's environment: the service's URLs, an empty credential store, a proxy manager in
// the no-proxy mode, the real clock and three HTTP clients with the product's settings, each
// sending `clientID` and asking `proxy` for every new connection.
EnvPtr NewEnv(const EnvOptions& options);
// The same without HTTP clients, for a component built alone: it adds the one it uses, if any.
std::shared_ptr<Env> NewEnvWithoutHTTPClients(const EnvOptions& options);

// An HTTP client with the product's settings for `env`: it sends env.clientID and asks env.proxy
// for every new connection.
std::shared_ptr<httputils::HTTPClient> NewHTTPClient(const Env& env);

// The realtime socket's URL for one connection attempt, with the access token stored in
// `env.credentials` at this moment. It carries the token: callers never log it.
std::string SocketServerURL(const Env& env, std::string_view connectionID);

}  // namespace tandrel
