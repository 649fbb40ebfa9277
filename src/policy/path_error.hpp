#pragma once
// The path policy's failure kinds and their display texts.
#include <string>
#include <variant>

namespace quorvel::policy {

/// Why a path given by the assistant was refused. Every kind but Empty carries the text
/// concerned exactly as the caller passed it.
class PathError {
 public:
  enum class Kind { Empty, Relative, UnsupportedForm, AlternateDataStream, ReservedName, Traversal, Unresolvable };

  static PathError empty() { return PathError(Kind::Empty, {}, {}); }
  static PathError relative(std::string input) { return PathError(Kind::Relative, std::move(input), {}); }
  static PathError unsupported_form(std::string input) {
    return PathError(Kind::UnsupportedForm, std::move(input), {});
  }
  static PathError alternate_data_stream(std::string input) {
    return PathError(Kind::AlternateDataStream, std::move(input), {});
  }
  static PathError reserved_name(std::string input) { return PathError(Kind::ReservedName, std::move(input), {}); }
  static PathError traversal(std::string input) { return PathError(Kind::Traversal, std::move(input), {}); }
  static PathError unresolvable(std::string path, std::string reason) {
    return PathError(Kind::Unresolvable, std::move(path), std::move(reason));
  }

  Kind kind() const noexcept { return kind_; }
  /// The input text (for Unresolvable, the path).
  const std::string& input() const noexcept { return input_; }
  /// The reason of an Unresolvable error.
  const std::string& reason() const noexcept { return reason_; }
  /// The text the assistant reads.
  std::string text() const;

  friend bool operator==(const PathError&, const PathError&) = default;

 private:
  PathError(Kind kind, std::string input, std::string reason)
      : kind_(kind), input_(std::move(input)), reason_(std::move(reason)) {}

  Kind kind_;
  std::string input_;
  std::string reason_;
};

}  // namespace quorvel::policy
