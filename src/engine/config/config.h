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

}  // namespace tandrel::config
