/*
 * Turns the helper's response error into a sentence, and splits one output line into its event
 * type and its undecoded data.
 */
#include "cli/events.h"

#include "common/format.h"

namespace tandrel::cli {

// An object with a nonempty Desc gives "[Code] Desc" when Code is an integer, e.g. Code 404 with
// Desc "not found" gives "[404] not found". A plain string is used as is, and anything else, null
// included, gets the fixed text.
std::string ResponseEvent::ErrorText() const {
  if (error.is_object()) {
    auto desc = error.find("Desc");
    if (desc != error.end() && desc->is_string() && !desc->get<std::string>().empty()) {
      auto code = error.find("Code");
      if (code != error.end() && code->is_number_integer()) {
        return Sprintf("[%lld] %s", static_cast<long long>(code->get<int64_t>()),
                       desc->get<std::string>().c_str());
      }
      return desc->get<std::string>();
    }
  }
  if (error.is_string()) return error.get<std::string>();
  return "the helper refused the transfer";
}

// Lines that are not a JSON object, that don't decode, or that have an empty type yield nullopt.
std::optional<Envelope> ParseEventLine(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Envelope e;
  if (!json::DecodeValue(*parsed, e) || e.type.empty()) return std::nullopt;
  return e;
}

}  // namespace tandrel::cli
