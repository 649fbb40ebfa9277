#pragma once
// Errors as values: a person-readable text with an optional chain of causes, and the
// operating-system I/O error with the text the program shows for it.
#include <fmt/format.h>

#include <memory>
#include <string>

namespace quorvel::common {

/// A failure with a text and an optional cause. `{}` formats the outer text,
/// `{:#}` the whole chain, each cause after ": ".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  const std::string& message() const noexcept { return message_; }
  /// The next error in the chain, or null.
  const Error* cause() const noexcept { return cause_.get(); }
  /// The whole chain: this text, then each cause's text, each after ": ".
  std::string chain() const;
  /// A new error with the given text whose cause is this one.
  Error context(std::string message) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

/// An operating-system I/O failure: an errno value, or a kind text when there is no code.
class IoError {
 public:
  IoError() = default;
  /// The error for an errno value (must not be 0).
  static IoError from_errno(int code);
  /// The error for the current errno.
  static IoError last();
  /// An error without a code, described by its kind ("unexpected end of file", ...).
  static IoError from_kind(std::string text);

  /// The errno value, or 0 for an error without a code.
  int code() const noexcept { return code_; }
  /// "No such file or directory (os error 2)" for a code, else the kind text.
  std::string text() const;

 private:
  int code_ = 0;
  std::string kind_;
};

/// The system's message for an errno value, as strerror gives it.
std::string errno_text(int code);

}  // namespace quorvel::common

template <>
struct fmt::formatter<quorvel::common::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Context>
  auto format(const quorvel::common::Error& error, Context& ctx) const {
    return alternate ? fmt::format_to(ctx.out(), "{}", error.chain())
                     : fmt::format_to(ctx.out(), "{}", error.message());
  }
};

template <>
struct fmt::formatter<quorvel::common::IoError> : fmt::formatter<std::string> {
  template <class Context>
  auto format(const quorvel::common::IoError& error, Context& ctx) const {
    return fmt::formatter<std::string>::format(error.text(), ctx);
  }
};
