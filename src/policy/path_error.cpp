/*
 * Builds the sentence the assistant reads for each refusal kind, quoting the caller's input text
 * and, for Unresolvable, adding the system's reason after a colon.
 */
#include "policy/path_error.hpp"

#include <fmt/format.h>

namespace quorvel::policy {

std::string PathError::text() const {
  switch (kind_) {
    case Kind::Empty: return "the path is empty";
    case Kind::Relative:
      return fmt::format("`{}` is relative and no workspace root is configured; use an absolute path", input_);
    case Kind::UnsupportedForm:
      return fmt::format("`{}` uses a network, device or drive-relative form, which is not allowed", input_);
    case Kind::AlternateDataStream:
      return fmt::format("`{}` addresses an alternate data stream, which is not allowed", input_);
    case Kind::ReservedName: return fmt::format("`{}` contains a reserved or ambiguous file name", input_);
    case Kind::Traversal: return fmt::format("`{}` uses `..` below a directory that does not exist", input_);
    case Kind::Unresolvable: return fmt::format("cannot resolve `{}`: {}", input_, reason_);
  }
  // Reached only when kind_ holds a value that no case names; the text is then empty.
  return {};
}

}  // namespace quorvel::policy
