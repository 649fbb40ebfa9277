#pragma once
// Wildcard patterns with git's wildmatch rules for paths, as ignore files and override globs use
// them: `*`, `?` and bracket classes never match `/`; `**` crosses folders only as a whole
// component (`**/x`, `x/**/y`, `x/**`, `**`), elsewhere it is a plain `*`; a backslash makes the
// next character literal. Matching works on bytes, case-sensitively, in time linear in the text
// for a given pattern (no backtracking blow-up on patterns read from files).
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace quorvel::tools::fs {

class Glob {
 public:
  /// Compiles a pattern; a fault (an unclosed bracket, an unknown `[:class:]`, a backslash at
  /// the end) is described in the error.
  static Expected<Glob, std::string> compile(std::string_view pattern);
  /// Compiles a pattern the way git reads one from an ignore file: a faulty pattern is kept and
  /// simply never matches.
  static Glob compile_lenient(std::string_view pattern);

  /// Whether the whole text matches.
  bool matches(std::string_view text) const;

 private:
  enum class Op : std::uint8_t {
    Byte,     // one given byte
    AnyByte,  // `?`: one byte other than `/`
    Class,    // a bracket class: one byte of the set, never `/`
    Star,     // `*`: any run of bytes without `/`
    AnyRun,   // a trailing or lone `**`: any run of bytes
    DirRun,   // `**/`: nothing, or any run of bytes that ends with `/`
  };
  struct Token {
    Op op;
    std::uint8_t byte = 0;
    std::uint32_t set = 0;  // index into sets_ for Class
  };
  // How matches() runs: whole literal, `*` + literal tail, or the general automaton.
  enum class Shape : std::uint8_t { Never, Literal, Suffix, General };

  static Expected<Glob, std::string> build(std::string_view pattern);
  bool matches_general(std::string_view text) const;

  Shape shape_ = Shape::Never;
  std::string literal_;  // Literal: the text; Suffix: the tail; General: the leading bytes
  std::vector<Token> tokens_;
  std::vector<std::bitset<256>> sets_;
};

}  // namespace quorvel::tools::fs
