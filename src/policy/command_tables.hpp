#pragma once
// The fixed word lists of the command policy. The data lives in command_tables.cpp, one row per
// line, so that changing what a program or option counts as is a one-line change there.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::policy::detail {

/// A short list of words held inside a table row, so that each row reads as one line. Words are
/// filled from the front; the unused places stay empty.
struct Words {
  std::array<std::string_view, 12> items{};

  constexpr std::span<const std::string_view> list() const {
    std::size_t count = 0;
    while (count < items.size() && !items[count].empty()) ++count;
    return {items.data(), count};
  }
  constexpr bool contains(std::string_view word) const {
    for (std::string_view item : list()) {
      if (item == word) return true;
    }
    return false;
  }
};

/// Programs that always need the user's approval, with the reason shown for them.
struct RiskyCategory {
  std::string_view reason;
  Words programs;
};

/// The arguments that are version queries for one program, when given alone.
struct VersionForms {
  std::string_view program;
  Words forms;
};

/// How an argument rule of a read-only program looks at the arguments.
enum class ArgumentTest : std::uint8_t {
  /// Some argument equals one of the words (find's primaries).
  Word,
  /// Some argument is one of the options, also bundled (-uo), with an attached or "=" value
  /// (-ofile, --output=file) or abbreviated (--out).
  Option,
  /// Some argument starting with "+" (an initial command) contains one of the words.
  PlusCommand,
  /// There are two or more operands; the words are the options whose value is the next argument.
  SecondOperand,
  /// Some operand is not a "+FORMAT" (nor cmd's "/t"); the words are the options whose value is
  /// the next argument.
  SettingOperand,
  /// The words appear in this order among the arguments, the first anywhere and each next one
  /// later (a package runner's subcommand: `uv tool run`).
  Subcommand,
};

/// An argument that makes a read-only program write files or run other programs.
struct RiskyArgument {
  std::string_view program;
  ArgumentTest test;
  Words words;
  std::string_view reason;
};

/// When a git rule holds, given the arguments after the subcommand.
enum class GitTest : std::uint8_t {
  Always,
  /// No argument follows the subcommand.
  NoArguments,
  /// No argument follows that does not begin with "-".
  NoOperand,
  /// Some argument equals one of the words (used where the rule lowers the risk).
  AnyWord,
  /// Some argument is one of the options, also bundled (-df), abbreviated (--forc) or with a
  /// "=" value (used where the rule raises the risk).
  AnyOption,
  /// The first argument is one of the words (git takes a subcommand of stash only there).
  FirstArgument,
  /// The first argument that does not begin with "-" is one of the words.
  FirstOperand,
  /// Some argument equals one of the words, and every argument begins with "-".
  AnyWordNoOperand,
};

enum class GitOutcome : std::uint8_t { Read, Write, High, Unknown };

/// One rule for a git subcommand. The rules of a subcommand are tried in table order and the
/// first that holds decides; a subcommand without rules is unknown.
struct GitRule {
  std::string_view subcommand;
  GitTest test;
  Words words;
  GitOutcome outcome;
  /// The reason of a High outcome.
  std::string_view reason = {};
};

/// git options that run other programs or write files. Before the subcommand the subcommand field
/// is empty; after it, an empty subcommand field means every subcommand that only reads.
struct GitOption {
  std::string_view subcommand;
  Words options;
  std::string_view reason;
};

/// How git reads one of the options before its subcommand.
enum class GitGlobalForm : std::uint8_t {
  /// Takes no value.
  Flag,
  /// Takes the next argument as its value (`-C dir`); a glued or "=" value is not this option.
  NextValue,
  /// Takes its value after "=" or as the next argument (`--namespace=x`, `--namespace x`).
  Value,
  /// Takes a value only after "=" and goes on; alone it prints something and git runs nothing.
  EqualsValueElseEnds,
  /// Only with a value after "=", after which git prints something and runs nothing.
  EqualsValueEnds,
  /// Prints something and git runs nothing.
  Ends,
  /// Stands for a subcommand: git runs that one with the arguments after the option.
  Subcommand,
};

/// One option before a git subcommand, as the installed git (2.39) reads it.
struct GitGlobalOption {
  std::string_view name;
  GitGlobalForm form;
  /// The subcommand that a Subcommand option stands for.
  std::string_view subcommand = {};
};

/// Why a git command that uses another repository needs approval: that repository's
/// configuration (diff.external, core.fsmonitor, pagers) names programs git runs.
inline constexpr std::string_view kOtherRepository = "can run programs named in another repository's configuration";

std::span<const RiskyCategory> risky_categories();
std::span<const std::string_view> read_only_programs();
std::span<const std::string_view> development_programs();
std::span<const VersionForms> version_forms();
std::span<const RiskyArgument> risky_arguments();
std::span<const GitRule> git_rules();
/// Every option git takes before its subcommand; any other is not read.
std::span<const GitGlobalOption> git_global_options();
/// Options that make a program take the names of the files it works on from standard input or
/// from a file, where no word of the line shows them.
std::span<const RiskyArgument> name_list_options();
std::span<const GitOption> git_options_before_subcommand();
std::span<const GitOption> git_options_after_read_subcommand();
/// The options before a git subcommand that name another repository or work tree.
const GitOption& git_repository_options();

}  // namespace quorvel::policy::detail
