// Error values of the whole code base.
//
// An Error is either a plain text or a coded record (code, short description, fatal flag and an
// optional cause). Coded records print as "[code] desc" or "[code] desc\ncause" and match each
// other by code alone (`Is`), never through their cause. Errors are values: copy them freely,
// pass them across tasks; nothing here throws.
//
// An error may also carry a typed reason (`Reason`, a std::error_code of one layer's enum, such
// as ContextError or httputils::TransportFailure): code that decides what to do about a
// failure asks the reason, never the text. Wrapping an error in another text keeps its reason
// only when the wrapper passes it on (`WithReason`).
//
// Operations return Result<T>: the value, or the Error. Result<void> is the form for operations
// that return nothing on success. It is [[nodiscard]]: a failure is handled or dropped on purpose.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace tandrel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit Error(const char* message) : message_(message) {}
  // A plain text with a typed reason.
  Error(std::error_code reason, std::string message)
      : message_(std::move(message)), reason_(reason) {}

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

  // The typed reason; empty (false) when the error has none.
  std::error_code Reason() const { return reason_; }
  // Copy with `reason` as its typed reason.
  Error WithReason(std::error_code reason) const;
  // True when the reason is `value` of that enum's layer.
  template <class E>
    requires std::is_error_code_enum_v<E>
  bool Has(E value) const {
    return reason_ == make_error_code(value);
  }

  // Coded records match by code; plain errors match by text.
  bool Is(const Error& target) const;

 private:
  std::string message_;  // plain text, or the description of a coded record
  std::optional<int> code_;
  bool fatal_ = false;
  std::shared_ptr<const Error> cause_;
  std::error_code reason_;
};

// The one result shape: std::expected with an Error, which the caller must look at.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

// The error of `r`, or nothing: for records that keep an outcome as data (a reply's `Err`).
template <class T>
std::optional<Error> ErrorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Shorthand for returning a failure: `return Fail("text")` or `return Fail(err)`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }
inline std::unexpected<Error> Fail(const char* text) { return Fail(Error(text)); }

// "<op> <path>: <the system's text for err>", the form of every failed file-system call.
Error SystemError(std::string_view op, std::string_view path, int err);

}  // namespace tandrel
