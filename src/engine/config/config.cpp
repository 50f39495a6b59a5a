/*
 * Builds the service's API and socket URLs, either from an explicit API URL or from an environment
 * name, and builds the socket URL one connection opens. ServiceURLsFor checks TANDREL_API_URL
 * first and hands a non-empty value to ServiceURLsAt, which derives the socket scheme from the API
 * scheme. GetSocketServerURL escapes each query pair with QueryEscape and joins them behind the
 * socket URL.
 */
#include "engine/config/config.h"

#include <cstdlib>
#include <map>

namespace tandrel::config {

namespace {

// Query-string escaping: unreserved bytes stay, a space becomes "+", everything else "%XX".
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Iterating as unsigned char keeps bytes above 0x7F positive, so the shift and mask below give 0
  // to 15.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble, then low nibble: "/" (0x2F) becomes "%2F", as in "transfer%2F1.2.3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

ServiceURLs ServiceURLsAt(std::string_view apiUrl) {
  std::string url(apiUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::string scheme = "https";
  std::string rest = url;
  // With no "://", the scheme stays https and the whole value is the host part.
  if (auto sep = url.find("://"); sep != std::string::npos) {
    scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
  }
  // Any scheme other than https or http is copied unchanged to the socket URL.
  std::string socketScheme = scheme == "https" ? "wss" : scheme == "http" ? "ws" : scheme;
  return {scheme + "://" + rest, socketScheme + "://" + rest};
}

ServiceURLs ServiceURLsFor(std::string_view environment) {
  // An empty value counts as unset and falls through to the environment name.
  if (const char* url = std::getenv(kApiUrlVariable); url && *url) return ServiceURLsAt(url);
  std::string host = environment.empty() || environment == "prod"
                         ? std::string(kProductionApiHost)
                         : "api." + std::string(environment) + ".tandrel.com";
  return {"https://" + host, "wss://" + host};
}

std::string GetSocketServerURL(std::string_view socketUrl, std::string_view clientID,
                               std::string_view connectionID, std::string_view accessToken) {
  // std::map orders its keys by bytes, so the capitalised "Authorization" comes first and the
  // query order is fixed.
  const std::map<std::string, std::string_view> query = {
      {"Authorization", accessToken},
      {"connection_id", connectionID},
      {"tandrel_client", clientID},
      {"vsn", "2.0.0"},
  };
  std::string encoded;
  for (const auto& [key, value] : query) {
    if (!encoded.empty()) encoded += '&';
    encoded += QueryEscape(key) + "=" + QueryEscape(value);
  }
  // "Bearer abc" escapes to "Bearer+abc", which becomes "Bearer%20abc". Authorization is the first
  // key, so a "Bearer " in the token is found before any later value.
  if (auto at = encoded.find("Bearer+"); at != std::string::npos) {
    encoded.replace(at, 7, "Bearer%20");
  }
  // socketUrl is used as given; unlike ServiceURLsAt, this function trims no trailing slash.
  return std::string(socketUrl) + "/socket/websocket?" + encoded;
}

}  // namespace tandrel::config
