#include "engine/logger/utils.h"

#include <cctype>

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

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace tandrel::logger
