#include "engine/config/config.h"

#include <cstdlib>
#include <map>

#include "engine/api/credentials.h"

namespace tandrel::config {

std::string ApiHostUrl = std::string("https://") + kProductionApiHost;
std::string socketHostUrl = std::string("wss://") + kProductionApiHost;
std::string TandrelClientID;

namespace {

// Points both base URLs at `url` (an override of the environment's host).
void useApiUrl(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::string scheme = "https";
  std::string rest = url;
  if (auto sep = url.find("://"); sep != std::string::npos) {
    scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
  }
  std::string socketScheme = scheme == "https" ? "wss" : scheme == "http" ? "ws" : scheme;
  ApiHostUrl = scheme + "://" + rest;
  socketHostUrl = socketScheme + "://" + rest;
}

// Query-string escaping: unreserved bytes stay, a space becomes "+", everything else "%XX".
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string GetSocketServerURL(std::string_view connectionID, std::string_view accessToken) {
  const std::map<std::string, std::string_view> query = {
      {"Authorization", accessToken},
      {"connection_id", connectionID},
      {"tandrel_client", TandrelClientID},
      {"vsn", "2.0.0"},
  };
  std::string encoded;
  for (const auto& [key, value] : query) {
    if (!encoded.empty()) encoded += '&';
    encoded += queryEscape(key) + "=" + queryEscape(value);
  }
  if (auto at = encoded.find("Bearer+"); at != std::string::npos) {
    encoded.replace(at, 7, "Bearer%20");
  }
  return socketHostUrl + "/socket/websocket?" + encoded;
}

std::string GetSocketServerURL(std::string_view connectionID) {
  return GetSocketServerURL(connectionID, api::Creds().AccessToken());
}

void SetEnvironment(std::string_view environment) {
  std::string host = environment.empty() || environment == "prod"
                         ? std::string(kProductionApiHost)
                         : "api." + std::string(environment) + ".tandrel.com";
  ApiHostUrl = "https://" + host;
  socketHostUrl = "wss://" + host;
  if (const char* url = std::getenv(kApiUrlVariable); url && *url) useApiUrl(url);
}

}  // namespace tandrel::config
