/*
 * Builds error values. An Error keeps its cause behind a shared pointer, so copies share one
 * chain, and chain() walks that chain from the outer text inward. An IoError holds either an errno
 * code or a kind text, and text() picks between them by whether the code is zero.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstring>

namespace quorvel::common {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

std::string Error::chain() const {
  std::string text = message_;
  // Each step follows the cause pointer, and a null cause ends the walk, so a lone Error gives
  // just its own message.
  for (const Error* next = cause(); next != nullptr; next = next->cause()) {
    text += ": ";
    text += next->message_;
  }
  return text;
}

Error Error::context(std::string message) const { return Error(std::move(message), *this); }

IoError IoError::from_errno(int code) {
  IoError error;
  error.code_ = code;
  return error;
}

IoError IoError::last() { return from_errno(errno); }

IoError IoError::from_kind(std::string text) {
  IoError error;
  error.kind_ = std::move(text);
  return error;
}

std::string IoError::text() const {
  // A zero code marks an error made by from_kind (or default-constructed), which has only its kind
  // text.
  if (code_ == 0) return kind_;
  return fmt::format("{} (os error {})", errno_text(code_), code_);
}

std::string errno_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text;
}

}  // namespace quorvel::common
