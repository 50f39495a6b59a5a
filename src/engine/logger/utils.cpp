/*
 * Builds the header line of a job log from the client header and a platform name fixed at compile
 * time. It also makes outside text safe for a log by passing it to EscapeControls.
 */
#include "engine/logger/utils.h"

#include <cctype>

#include "common/format.h"

namespace tandrel::logger {
namespace {

constexpr const char* PlatformName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "mac";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

}  // namespace

std::string GetLogHeader(const std::map<std::string, std::string>& headers) {
  std::string client;
  // Each '/' in the client value becomes " - ", and the first character is upper-cased. For
  // example, "a/b/c" becomes "A - b - c".
  if (auto it = headers.find("x-tandrel-client"); it != headers.end()) {
    for (char c : it->second) {
      if (c == '/') {
        client += " - ";
      } else {
        client += c;
      }
    }
    if (!client.empty())
      client[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(client[0])));
  }
  return "Tandrel " + client + " (" + PlatformName() + ")";
}

std::string EscapeForLog(std::string_view text) { return EscapeControls(text); }

}  // namespace tandrel::logger
