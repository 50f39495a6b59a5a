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

// `text` with its control characters (C0, DEL, C1, bidirectional controls) and invalid UTF-8
// written as escapes (EscapeControls of common/format.h), so that a name from outside can neither
// end a log line, forge the next one, nor act on the terminal or viewer that shows the log.
std::string EscapeForLog(std::string_view text);

}  // namespace tandrel::logger
