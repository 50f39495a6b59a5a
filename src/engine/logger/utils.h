// The header line that begins every job log.
#pragma once

#include <map>
#include <string>

namespace tandrel::logger {

// "Tandrel <client> (<platform>)" from the API client's header table: <client> is the value of
// "x-tandrel-client" (transfer/4.2.0) with each "/" written " - " and its first letter in upper
// case (Transfer - 4.2.0), empty when the header is absent; <platform> is the lower-case name of
// the operating system ("windows", "mac", "linux").
std::string GetLogHeader(const std::map<std::string, std::string>& headers);

}  // namespace tandrel::logger
