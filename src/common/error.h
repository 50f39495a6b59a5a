// Error values of the whole code base.
//
// An Error is either a plain text or a coded record (code, short description, fatal flag and an
// optional cause). Coded records print as "[code] desc" or "[code] desc\ncause" and match each
// other by code alone (`Is`), never through their cause. Errors are values: copy them freely,
// pass them across tasks; nothing here throws.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tandrel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit Error(const char* message) : message_(message) {}

  // A coded record; `cause` may be absent.
  static Error Coded(int code, std::string desc, bool fatal, std::optional<Error> cause = {});

  // The error's text: the plain message, or the coded record's form.
  std::string Message() const;

  bool IsCoded() const { return code_.has_value(); }
  int Code() const { return code_.value_or(0); }
  const std::string& Desc() const { return message_; }
  bool IsFatal() const { return fatal_; }
  // The cause of a coded record, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  // Copy of a coded record with another cause (the predefined records stay unchanged).
  Error WithCause(std::optional<Error> cause) const;

  // Coded records match by code; plain errors match by text.
  bool Is(const Error& target) const;

 private:
  std::string message_;  // plain text, or the description of a coded record
  std::optional<int> code_;
  bool fatal_ = false;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail("text")` or `return Fail(err)`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }
inline std::unexpected<Error> Fail(const char* text) { return Fail(Error(text)); }

}  // namespace tandrel
