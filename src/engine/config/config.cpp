#include "engine/config/config.h"

#include <cstdlib>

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

}  // namespace

void SetEnvironment(std::string_view environment) {
  std::string host = environment.empty() || environment == "prod"
                         ? std::string(kProductionApiHost)
                         : "api." + std::string(environment) + ".tandrel.com";
  ApiHostUrl = "https://" + host;
  socketHostUrl = "wss://" + host;
  if (const char* url = std::getenv(kApiUrlVariable); url && *url) useApiUrl(url);
}

}  // namespace tandrel::config
