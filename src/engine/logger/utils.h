// The header line that begins every job log, and outside text (names, IDs) made safe for a log
// line.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tandrel::logger {

// "Tandrel <client> (<platform>)" from the API client's header table: <client> is the value of
// "x-tandrel-client" (transfer/4.2.0) with each "/" written " - " and its first letter in upper
// case (Transfer - 4.2.0), empty when the header is absent; <platform> is the lower-case name of
// the operating system ("windows", "mac", "linux").
std::string GetLogHeader(const std::map<std::string, std::string>& headers);

// `text` with every control character (below U+0020, and U+007F) written as an escape (\n, \r,
// \t, \xNN for the others), so that a name from outside can neither end a
// log line nor forge the next one.
std::string EscapeForLog(std::string_view text);

}  // namespace tandrel::logger
