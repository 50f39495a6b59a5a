/*
 * Builds coded errors, formats them with their cause chain, makes copies with a new cause or
 * reason, and decides when two errors match.
 */
#include "common/error.h"

namespace tandrel {

Error Error::Coded(int code, std::string desc, bool fatal, std::optional<Error> cause) {
  Error e(std::move(desc));
  e.code_ = code;
  e.fatal_ = fatal;
  if (cause) e.cause_ = std::make_shared<const Error>(std::move(*cause));
  return e;
}

std::string Error::Message() const {
  // Errors without a code print their text alone.
  if (!code_) return message_;
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "[" + std::string + ...
  std::string text = "[";
  text += std::to_string(*code_);
  text += "] ";
  text += message_;
  if (cause_) {
    text += '\n';
    // Each cause adds a line, recursively: a record with code 3 and desc "a" whose cause has code
    // 5 and desc "b" prints "[3] a\n[5] b".
    text += cause_->Message();
  }
  return text;
}

Error Error::WithCause(std::optional<Error> cause) const {
  Error e = *this;
  e.cause_ = cause ? std::make_shared<const Error>(std::move(*cause)) : nullptr;
  return e;
}

Error Error::WithReason(std::error_code reason) const {
  Error e = *this;
  e.reason_ = reason;
  return e;
}

bool Error::Is(const Error& target) const {
  // A coded and a plain error never match; two coded ones match by code alone, whatever their
  // text.
  if (code_ || target.code_) return code_ && target.code_ && *code_ == *target.code_;
  return message_ == target.message_;
}

Error SystemError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  // The text for err comes from the generic category, the same text strerror gives.
  text.append(" ").append(path).append(": ").append(std::generic_category().message(err));
  return Error(std::move(text));
}

}  // namespace tandrel
