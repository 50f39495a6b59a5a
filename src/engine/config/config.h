// The service environment: process-wide settings that many parts read long before the API client
// exists.
//
//   ApiHostUrl       base URL of the API ("https://api.tandrel.com"); endpoints are absolute paths
//                    appended to it, so it has no trailing "/".
//   socketHostUrl    base URL of the realtime socket ("wss://api.tandrel.com").
//   TandrelClientID  client identification sent with every request: "transfer/<host version>".
//
// SetEnvironment chooses the host: an empty name or "prod" is production, any other name selects
// "api.<name>.tandrel.com". Afterwards, when the process environment variable TANDREL_API_URL is
// set and not empty (for example https://127.0.0.1:8443, a local emulator), ApiHostUrl becomes its
// value without trailing "/" and socketHostUrl the same URL with the scheme https turned into wss
// (http into ws); a value without a scheme is taken as an https host.
//
// GetSocketServerURL builds the realtime socket's URL for one connection attempt. It carries the
// access token: callers never log it or put it into an error text.
//
// The settings are written once by start-up, before any job, request or socket exists, and only
// read afterwards; they have no lock.
#pragma once

#include <string>
#include <string_view>

namespace tandrel::config {

inline constexpr const char* kProductionApiHost = "api.tandrel.com";
inline constexpr const char* kApiUrlVariable = "TANDREL_API_URL";

extern std::string ApiHostUrl;
extern std::string socketHostUrl;
extern std::string TandrelClientID;

void SetEnvironment(std::string_view environment);

// socketHostUrl + "/socket/websocket" with the query Authorization (`accessToken`, the whole
// header value), connection_id, tandrel_client (TandrelClientID) and vsn "2.0.0", keys in byte
// order, values escaped as in query strings (space as "+"); then the first "Bearer+" becomes
// "Bearer%20", so that the token's scheme word and the token stay apart by an encoded space.
std::string GetSocketServerURL(std::string_view connectionID, std::string_view accessToken);
// The same with the access token of the credential store at this moment.
std::string GetSocketServerURL(std::string_view connectionID);

}  // namespace tandrel::config
