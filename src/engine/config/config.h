// The service's addresses: where the API and the realtime socket are for a named environment,
// and the realtime socket's URL for one connection. Pure functions of their arguments and of the
// TANDREL_API_URL process variable; the engine receives the results through its Env.
//
// ServiceURLsFor chooses the host: an empty name or "prod" is production, any other name selects
// "api.<name>.tandrel.com". When the process environment variable TANDREL_API_URL is set and not
// empty (for example https://127.0.0.1:8443, a local emulator), the API URL becomes its value
// without trailing "/" and the socket URL the same URL with the scheme https turned into wss
// (http into ws); a value without a scheme is taken as an https host.
#pragma once

#include <string>
#include <string_view>

namespace tandrel::config {

inline constexpr const char* kProductionApiHost = "api.tandrel.com";
inline constexpr const char* kApiUrlVariable = "TANDREL_API_URL";

struct ServiceURLs {
  std::string api;     // "https://api.tandrel.com", no trailing "/"
  std::string socket;  // "wss://api.tandrel.com"
};

ServiceURLs ServiceURLsFor(std::string_view environment);
// Both URLs for an explicit API URL, read as TANDREL_API_URL is.
ServiceURLs ServiceURLsAt(std::string_view apiUrl);

// socketUrl + "/socket/websocket" with the query Authorization (`accessToken`, the whole header
// value), connection_id, tandrel_client (`clientID`) and vsn "2.0.0", keys in byte order, values
// escaped as in query strings (space as "+"); then the first "Bearer+" becomes "Bearer%20", so
// that the token's scheme word and the token stay apart by an encoded space. The result carries
// the access token: callers never log it or put it into an error text.
std::string GetSocketServerURL(std::string_view socketUrl, std::string_view clientID,
                               std::string_view connectionID, std::string_view accessToken);

}  // namespace tandrel::config
